/*
 * Lists and configures plug-in libraries. The constructor loads each matching file in turn, calls
 * its LANG_SwitchToLang function when present, reads its description from a length-prefixed
 * buffer, then unloads it. Configure loads one library, passes the owner window and the Config
 * folder in the same length-prefixed form, and unloads it.
 */
#include "DriversListUnit.h"

#include "SharedUtils.h"

#include <QDir>
#include <QLibrary>

#include <cstring>

namespace {
using TDescriptionFunction = void (*)(unsigned char *);
using TSwitchLanguageFunction = void (*)(const char *, int);
using TConfigureFunction = void (*)(void *, unsigned char *);

// Writes a length-prefixed text: byte 0 holds the length, cut to at most 255, and the bytes
// follow, so a 256-byte buffer is enough. For example, "abc" gives 3 followed by 'a', 'b', 'c'.
void PutShortText(unsigned char *buffer, const QByteArray &text)
{
    const QByteArray bytes = text.left(255);
    buffer[0] = static_cast<unsigned char>(bytes.size());
    std::memcpy(buffer + 1, bytes.constData(), size_t(bytes.size()));
}
} // namespace

TDriverList::TDriverList(const QString &folder, const QString &mask, const char *descriptionFunction)
    : m_folder(AddFolderDelimiter(folder))
{
    for (const QString &file : QDir(m_folder).entryList({mask}, QDir::Files, QDir::Name)) {
        QLibrary library(m_folder + file);
        if (!library.load())
            continue;
        TDriverItem item{file, file};
        if (auto lang = reinterpret_cast<TSwitchLanguageFunction>(library.resolve("LANG_SwitchToLang")))
            lang("", 0);
        if (auto describe = reinterpret_cast<TDescriptionFunction>(library.resolve(descriptionFunction))) {
            // The buffer starts zeroed, so a function that writes nothing yields length 0, and the
            // file name stays as the description.
            unsigned char buffer[256] = {};
            describe(buffer);
            const QString text = QString::fromUtf8(reinterpret_cast<const char *>(buffer + 1), buffer[0]).trimmed();
            if (!text.isEmpty())
                item.Description = text;
        }
        library.unload();
        m_items << item;
    }
}

int TDriverList::IndexOf(const QString &fileName) const
{
    for (int i = 0; i < m_items.size(); ++i)
        if (m_items.at(i).FileName.compare(fileName, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

bool TDriverList::Configure(const QString &file, const char *function, quintptr window, QString *error)
{
    QLibrary library(file);
    if (!library.load()) {
        if (error)
            *error = library.errorString();
        return false;
    }
    if (auto configure = reinterpret_cast<TConfigureFunction>(library.resolve(function))) {
        unsigned char folder[256] = {};
        // The Config folder is passed as UTF-8, so a path longer than 255 bytes is cut.
        PutShortText(folder, (InstallRoot() + QStringLiteral("Config/")).toUtf8());
        configure(reinterpret_cast<void *>(window), folder);
    }
    library.unload();
    return true;
}
