#pragma once
// Scanning through SANE: the backends are started once for the whole process
// while any instance needs them, and a device is opened for one scan.

#include <QImage>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// Holds SANE started while it lives (counted across instances).
class TSaneSession
{
public:
    TSaneSession() = default;
    ~TSaneSession();
    TSaneSession(const TSaneSession &) = delete;
    TSaneSession &operator=(const TSaneSession &) = delete;

    bool Start(QString &error);
    // The devices' SANE names.
    bool Devices(QStringList &names, QString &error);

private:
    bool m_started = false;
};

struct TSaneScanSettings
{
    int Resolution = 300;
    QString Mode = QStringLiteral("Color");
    QList<QPair<QString, QString>> Options; // applied in order, each must take
};

// Opens device, applies settings, scans one page. False with a message naming
// the cause.
bool SaneScan(const QString &device, const TSaneScanSettings &settings, QImage &picture, QString &error);
