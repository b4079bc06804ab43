#pragma once
// Registration of a server program as a systemd service: its unit (the one
// the packages install, pointed at this installation) written below a unit
// root and enabled for multi-user.target, or disabled and removed again.

#include <QString>
#include <QStringList>

#include <optional>

namespace ServiceUnit {

// The unit of program ("cs_server", "users_server") for the installation at
// installRoot; empty for a program without one.
QString UnitText(const QString &program, const QString &installRoot);
// <unitRoot>/etc/systemd/system/<program>.service
QString UnitFile(const QString &program, const QString &unitRoot);
bool IsRegistered(const QString &program, const QString &unitRoot);

bool Register(const QString &program, const QString &installRoot, const QString &unitRoot, QString *error);
bool Unregister(const QString &program, const QString &unitRoot, QString *error);

// "--register" or "--unregister" among the arguments (with "--root DIR" and
// "--unit-root DIR", default "/"): does it and gives the exit code; nothing
// when neither is there.
std::optional<int> HandleRegistration(const QString &program, const QStringList &arguments,
                                      const QString &defaultInstallRoot);

} // namespace ServiceUnit
