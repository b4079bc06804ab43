/*
 * Entry point of the settings tool. It starts Qt and reads the command line without the program
 * path. With the EXTRACT_LANG switch it writes the translators' files for the tool's windows into
 * the current folder; otherwise it shows the main window until the event loop ends.
 */
#include "ConfiguratorMain.h"

#include "CommandLine.h"
#include "ConfiguratorLocalizer.h"
#include "MainUnit.h"
#include "SharedDialogs.h"
#include "SheduleUnit.h"

#include <QApplication>
#include <QDir>

bool ExtractLanguageFiles(const QString &folder)
{
    TMain_FRM window(TCommandLine({}), true);
    TTransportSheduleItem item;
    TSchedule_DLG schedule(item);
    QList<QWidget *> forms{&window};
    // Each module frame of the main window is added after the window itself, so its texts also
    // reach the extraction files.
    for (int i = 0; i < window.Modules().Count(); ++i)
        forms << window.Modules().Item(i).Frame;
    forms << &schedule;
    QString error;
    if (TsxLocalizer::WriteExtraction(folder, forms, &error))
        return true;
    ShowMessageBox(error, mbOK, miError);
    return false;
}

int ConfiguratorMain(int argc, char **argv)
{
    QApplication app(argc, argv);
    const TCommandLine commandLine(app.arguments().mid(1));
    if (commandLine.HasSwitch(QStringLiteral("EXTRACT_LANG")))
        return ExtractLanguageFiles(QDir::currentPath()) ? 0 : 1;
    TMain_FRM window(commandLine);
    if (window.EndAtOnce())
        return 0;
    window.show();
    return app.exec();
}
