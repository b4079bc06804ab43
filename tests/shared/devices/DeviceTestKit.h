#pragma once
// What the device tests share: a configuration with the test library's
// control FIFO, commands written to it, a pseudo-terminal standing in for a
// serial reader, and a window that records the reads posted to it.

#include "IODevicesUnit.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

// The install tree's Bin/ of the build: iod_host and the device libraries.
QString DeviceLibraryFolder();

// The test library's element, written into configFile: its FIFO (made here)
// and the rest of its attributes.
bool WriteTestDeviceConfig(const QString &configFile, const QString &fifo, const QHash<QString, QString> &more = {});
// One command line to the test library; false when its FIFO has no reader.
bool SendTestCommand(const QString &fifo, const QString &line);

// A pseudo-terminal: the library opens SlaveName(), the test writes to the
// master.
class TPseudoTerminal
{
public:
    TPseudoTerminal();
    ~TPseudoTerminal();
    bool Ok() const { return m_master >= 0; }
    QString SlaveName() const { return m_slave; }
    bool Write(const QByteArray &bytes);

private:
    int m_master = -1;
    QString m_slave;
};

class TReadRecorder : public QObject
{
public:
    struct TRead
    {
        int Type, WParam, LParam;
    };
    QList<TRead> Reads;

protected:
    bool event(QEvent *e) override;
};

// The lines of a log without their time stamps.
QStringList LogTexts(const QString &file);
// -1 when every expected line is found in this order, else the index of the
// first missing one.
int MissingInOrder(const QStringList &lines, const QStringList &expected);
