#pragma once
// Plug-in libraries of the access-control server in the programs' folder:
// controller drivers (dev_*.so) and authorization modules (sam_*.so).

#include <QList>
#include <QString>

struct TDriverItem
{
    QString FileName;
    QString Description;
};

class TDriverList
{
public:
    // Scans folder for mask; libraries that do not load are left out. A
    // library without descriptionFunction is listed under its file name.
    TDriverList(const QString &folder, const QString &mask, const char *descriptionFunction);

    int Count() const { return int(m_items.size()); }
    const TDriverItem &Item(int index) const { return m_items.at(index); }
    // By file name, without regard to case; -1 when absent.
    int IndexOf(const QString &fileName) const;
    QString Folder() const { return m_folder; }

    // Loads the library and calls its settings function (owner window,
    // <root>/Config/); false with *error when it could not be loaded.
    static bool Configure(const QString &file, const char *function, quintptr window, QString *error);

private:
    QString m_folder;
    QList<TDriverItem> m_items;
};
