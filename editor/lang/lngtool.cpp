// Language files from their readable form and back:
//   lngtool compile velmora.RUS.txt Bin/velmora.RUS
//   lngtool source Bin/velmora.RUS velmora.RUS.txt   (a capture file to edit)

#include "LanguageSource.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4 || (args[1] != QLatin1String("compile") && args[1] != QLatin1String("source"))) {
        std::fprintf(stderr, "usage: lngtool compile|source IN OUT\n");
        return 2;
    }
    TDictionary d;
    QString error;
    bool ok;
    if (args[1] == QLatin1String("compile"))
        ok = ReadLanguageSource(args[2], &d, &error) && d.SaveToFile(args[3], &error);
    else
        ok = d.LoadFromFile(args[2], &error) && WriteLanguageSource(args[3], d, &error);
    if (!ok)
        std::fprintf(stderr, "lngtool: %s\n", qPrintable(error));
    return ok ? 0 : 1;
}
