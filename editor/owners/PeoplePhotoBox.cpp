/*
 * Shows the owner's photo, which is held as bytes in the PHOTO field of the frame's master
 * dataset, and offers right-click commands to cut, copy, paste, delete, load, save and edit it.
 * Every change goes through SetPhoto, which writes the field and then calls Refresh to redraw the
 * label and set whether Copy and Save are enabled. Pictures from the clipboard or a file first
 * pass through StorePicture, which crops and converts them. SetViewMode hides the editing
 * commands.
 */
#include "PeoplePhotoBox.h"
#include "DFotoUnit.h"
#include "PeopleInfoFrame.h"
#include "PhotoImage.h"

#include "Localization.h"
#include "SharedDialogs.h"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImageReader>
#include <QSaveFile>

namespace {
QString Str(const char *utf8) { return TranslateText(utf8); }
const char kFileFilter[] = "JPEG (*.jpg);;BMP (*.bmp);;PNG (*.png);;Все файлы (*)";
} // namespace

TPeoplePhotoBox::TPeoplePhotoBox(TFr_PeopleInfoFrame &frame, QWidget *parent) : QLabel(parent), m_frame(frame)
{
    setObjectName(QStringLiteral("PhotoBox"));
    setFixedSize(kPhotoWidth, kPhotoHeight);
    setFrameShape(QFrame::Box);
    // The pixmap is stretched to fill the fixed kPhotoWidth by kPhotoHeight box.
    setScaledContents(true);
    setContextMenuPolicy(Qt::ActionsContextMenu);
    // Each command becomes a QAction owned by the label, and ActionsContextMenu shows these
    // actions as its right-click menu.
    const auto add = [this](const char *text, auto slot) {
        auto *a = new QAction(Str(text), this);
        connect(a, &QAction::triggered, this, slot);
        addAction(a);
        return a;
    };
    // Cut copies before it clears, so the clipboard gets the picture before the field is emptied.
    CutA = add("Cut", [this] {
        Copy();
        SetPhoto({});
    });
    CopyA = add("Copy", [this] { Copy(); });
    PasteA = add("Paste", [this] {
        const QImage image = QGuiApplication::clipboard()->image();
        if (image.isNull())
            ShowMessageBox(Str("The clipboard holds no picture."), mbOK, miWarning);
        else
            StorePicture(image);
    });
    DeleteA = add("Delete", [this] { SetPhoto({}); });
    LoadA = add("Load...", [this] {
        const QString name =
            QFileDialog::getOpenFileName(this, Str("Load"), QString(), Str(kFileFilter), nullptr,
                                         QFileDialog::DontUseNativeDialog);
        if (!name.isEmpty())
            LoadFile(name);
    });
    SaveA = add("Save...", [this] {
        const QString name = QFileDialog::getSaveFileName(this, Str("Save"), QString(), Str(kFileFilter), nullptr,
                                                          QFileDialog::DontUseNativeDialog);
        if (!name.isEmpty())
            SaveFile(name);
    });
    // The edit dialog works on a copy of the current bytes, and the field changes only when
    // EditPhoto returns true.
    PhotoA = add("Photo", [this] {
        QByteArray jpeg = Photo();
        if (EditPhoto(jpeg, this))
            SetPhoto(jpeg);
    });
}

void TPeoplePhotoBox::SetViewMode(bool view)
{
    // Copy and Save are not in this list, so a view-only profile can still copy or export the
    // picture.
    for (QAction *a : {CutA, PasteA, DeleteA, LoadA, PhotoA}) {
        a->setVisible(!view);
        a->setEnabled(!view);
    }
}

QByteArray TPeoplePhotoBox::Photo() const
{
    TClientDataSet &m = m_frame.MasterCDS();
    // An inactive master gives empty bytes, so Refresh then shows nothing and disables Copy and
    // Save.
    return m.Active() ? m.FieldValue(QStringLiteral("PHOTO")).toByteArray() : QByteArray();
}

void TPeoplePhotoBox::Refresh()
{
    const QImage image = QImage::fromData(Photo());
    setPixmap(image.isNull() ? QPixmap() : QPixmap::fromImage(image));
    CopyA->setEnabled(!image.isNull());
    // Save looks at the raw bytes rather than the decoded image, so bytes that do not decode can
    // still be written out.
    SaveA->setEnabled(!Photo().isEmpty());
}

void TPeoplePhotoBox::SetPhoto(const QByteArray &jpeg)
{
    TClientDataSet &m = m_frame.MasterCDS();
    // A closed or read-only master is left untouched, and no Refresh happens.
    if (!m.Active() || m.ReadOnly())
        return;
    try {
        // Only a browsing record is put into edit, so an insert or edit already under way keeps
        // its state. Empty bytes are stored as null.
        if (m.State() == dsBrowse)
            m.Edit();
        m.FieldByName(QStringLiteral("PHOTO"))->SetValue(jpeg.isEmpty() ? QVariant() : QVariant(jpeg));
    } catch (const std::exception &e) {
        ShowMessageBox(QString::fromUtf8(e.what()), mbOK, miError);
    }
    Refresh();
}

void TPeoplePhotoBox::Copy()
{
    const QImage image = QImage::fromData(Photo());
    if (!image.isNull())
        QGuiApplication::clipboard()->setImage(image);
}

bool TPeoplePhotoBox::StorePicture(const QImage &picture)
{
    QByteArray jpeg;
    QString error;
    // The crop rectangle comes from the picture's size alone. On failure, the error text filled in
    // by PhotoFromImage is shown.
    if (!PhotoFromImage(picture, CentredPhotoCrop(picture.size()), jpeg, &error)) {
        ShowMessageBox(error, mbOK, miError);
        return false;
    }
    SetPhoto(jpeg);
    return true;
}

bool TPeoplePhotoBox::LoadFile(const QString &fileName)
{
    // The content decides the kind, whatever the name says.
    QImageReader reader(fileName);
    reader.setDecideFormatFromContent(true);
    const QImage image = reader.read();
    if (image.isNull()) {
        ShowMessageBox(Str("The file \"%1\" is not a picture that can be read: %2")
                           .arg(QDir::toNativeSeparators(fileName), reader.errorString()),
                       mbOK, miError);
        return false;
    }
    return StorePicture(image);
}

bool TPeoplePhotoBox::SaveFile(const QString &fileName)
{
    // QSaveFile writes to a temporary file and replaces the target only at commit, so a failed
    // write leaves any existing file as it was.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly) || file.write(Photo()) < 0 || !file.commit()) {
        ShowMessageBox(Str("The photo could not be written to \"%1\": %2")
                           .arg(QDir::toNativeSeparators(fileName), file.errorString()),
                       mbOK, miError);
        return false;
    }
    return true;
}
