#pragma once
// Starts a server program for a test and reads the port it prints
// ("<banner> ADDR:PORT"). The server ends with the test process, however the
// test ends.

#include <QProcess>
#include <QString>
#include <QStringList>

// False with *error (what the program said) when it did not come up in 30 s.
bool StartServerProcess(QProcess &process, const QString &program, const QStringList &arguments, const QString &banner,
                        int &port, QString *error);
// SIGTERM, as an administrator stops it; killed when it does not end in 20 s.
void StopServerProcess(QProcess &process);
// The program gets SIGTERM when the test process ends, however it ends.
void EndWithTest(QProcess &process);
