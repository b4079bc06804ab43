/*
 * Turns the compiled-in unit texts into systemd unit files below a unit root. UnitText picks a
 * program's unit from the table and points its package path at the chosen installation. Register
 * writes that text through QSaveFile, sets it to mode 0644 and links it into the multi-user.target
 * wants folder; Unregister removes the link, then the file. Both ask systemd to reload only when
 * the unit root is the live root. HandleRegistration turns the command line into one of these
 * calls and maps the outcome to an exit code: 0 for success, 1 for a failed call, 2 for bad
 * arguments.
 */
#include "ServiceUnit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#include <cstdio>

namespace ServiceUnit {

namespace {

// Program is matched exactly against the program argument of UnitText; Text is the unit body in
// UTF-8.
struct TUnit
{
    const char *Program;
    const char *Text;
};
// The units of packaging/, as the packages install them.
const TUnit kUnits[] = {
#include "ServiceUnits.inc"
};
// Every occurrence of this path in a unit text is replaced by the cleaned install root, so with
// root "/srv/x/" a text holding this path followed by "/bin/x" would read "/srv/x/bin/x".
constexpr char kPackageRoot[] = "/opt/cardsystem";

// The enabling symlink lives in the multi-user.target wants folder under the same unit root, named
// like the unit file.
QString WantsLink(const QString &program, const QString &unitRoot)
{
    return QDir(unitRoot).filePath(QStringLiteral("etc/systemd/system/multi-user.target.wants/")) + program +
           QStringLiteral(".service");
}

// Only on the live system: systemd reads the units again.
void ReloadSystemd(const QString &unitRoot)
{
    // canonicalPath resolves symlinks and "..", so any spelling of the root directory counts as
    // live; a folder that does not exist gives an empty path and is skipped.
    if (QDir(unitRoot).canonicalPath() != QStringLiteral("/"))
        return;
    const QString systemctl = QStandardPaths::findExecutable(QStringLiteral("systemctl"));
    // Without systemctl on the PATH the reload is skipped without a message.
    if (!systemctl.isEmpty())
        QProcess::execute(systemctl, {QStringLiteral("daemon-reload")});
}

} // namespace

QString UnitText(const QString &program, const QString &installRoot)
{
    QString root = QDir::cleanPath(installRoot);
    // Linear scan of the table: the first entry whose name equals program wins, and an unknown
    // program gives an empty string, which Register reports as having no unit.
    for (const TUnit &u : kUnits)
        if (program == QLatin1String(u.Program))
            return QString::fromUtf8(u.Text).replace(QLatin1String(kPackageRoot), root);
    return QString();
}

QString UnitFile(const QString &program, const QString &unitRoot)
{
    return QDir(unitRoot).filePath(QStringLiteral("etc/systemd/system/")) + program + QStringLiteral(".service");
}

bool IsRegistered(const QString &program, const QString &unitRoot)
{
    return QFileInfo::exists(UnitFile(program, unitRoot));
}

bool Register(const QString &program, const QString &installRoot, const QString &unitRoot, QString *error)
{
    const QString text = UnitText(program, installRoot);
    if (text.isEmpty()) {
        if (error)
            *error = QStringLiteral("%1 has no service unit").arg(program);
        return false;
    }
    const QString file = UnitFile(program, unitRoot);
    const QString link = WantsLink(program, unitRoot);
    QSaveFile out(file);
    // mkpath of the wants folder also creates etc/systemd/system, its parent. The text goes to a
    // QSaveFile that replaces the target only on commit, so a failed write leaves any older unit
    // file as it was.
    if (!QDir().mkpath(QFileInfo(link).path()) || !out.open(QIODevice::WriteOnly) || out.write(text.toUtf8()) < 0 ||
        !out.commit()) {
        if (error)
            *error = QStringLiteral("Cannot write %1: %2").arg(file, out.errorString());
        return false;
    }
    // Sets 0644 after the commit, whatever mode the umask gave the new file.
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    // Any old link, wherever it points, is removed first, because QFile::link returns false when
    // the link name already exists.
    QFile::remove(link);
    if (!QFile::link(file, link)) {
        if (error)
            *error = QStringLiteral("Cannot enable %1 (%2)").arg(program, link);
        return false;
    }
    ReloadSystemd(unitRoot);
    return true;
}

bool Unregister(const QString &program, const QString &unitRoot, QString *error)
{
    const QString file = UnitFile(program, unitRoot);
    const QString link = WantsLink(program, unitRoot);
    // isSymLink catches a dangling link, which exists() reports as absent because it follows the
    // link. A missing link and a missing file both count as done, so unregistering twice succeeds.
    if ((QFileInfo(link).isSymLink() || QFileInfo::exists(link)) && !QFile::remove(link)) {
        if (error)
            *error = QStringLiteral("Cannot disable %1 (%2)").arg(program, link);
        return false;
    }
    if (QFileInfo::exists(file) && !QFile::remove(file)) {
        if (error)
            *error = QStringLiteral("Cannot remove %1").arg(file);
        return false;
    }
    // Reached only when both removals succeeded or were not needed.
    ReloadSystemd(unitRoot);
    return true;
}

std::optional<int> HandleRegistration(const QString &program, const QStringList &arguments,
                                      const QString &defaultInstallRoot)
{
    const bool reg = arguments.contains(QStringLiteral("--register"));
    const bool unreg = arguments.contains(QStringLiteral("--unregister"));
    if (!reg && !unreg)
        return std::nullopt;
    QString installRoot = defaultInstallRoot, unitRoot = QStringLiteral("/");
    // The loop starts at 1, so arguments[0], the program's own path, is never taken for an option.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &a = arguments.at(i);
        // A value-taking option consumes its value through ++i, and a later repetition overrides
        // an earlier one. When such an option is the last argument it has no value and falls
        // through to the error branch, since it is neither switch.
        if ((a == QStringLiteral("--root") || a == QStringLiteral("--unit-root")) && i + 1 < arguments.size())
            (a == QStringLiteral("--root") ? installRoot : unitRoot) = arguments.at(++i);
        else if (a != QStringLiteral("--register") && a != QStringLiteral("--unregister")) {
            std::fprintf(stderr, "%s: --register and --unregister take only --root and --unit-root\n",
                         qPrintable(program));
            return 2;
        }
    }
    // Checked only after the whole list is parsed, so an unknown argument is reported before the
    // conflict.
    if (reg && unreg) {
        std::fprintf(stderr, "%s: --register or --unregister, not both\n", qPrintable(program));
        return 2;
    }
    QString error;
    // Only the install root is made absolute, relative to the current directory; the unit root is
    // passed on as given.
    const bool ok = reg ? Register(program, QFileInfo(installRoot).absoluteFilePath(), unitRoot, &error)
                        : Unregister(program, unitRoot, &error);
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(program), qPrintable(error));
        return 1;
    }
    return 0;
}

} // namespace ServiceUnit
