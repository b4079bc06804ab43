#pragma once
// The owner's portrait on the personal page, bound to PHOTO of the owner
// record, with its context menu.

#include <QLabel>

class QAction;
class TFr_PeopleInfoFrame;

class TPeoplePhotoBox : public QLabel
{
    Q_OBJECT

public:
    explicit TPeoplePhotoBox(TFr_PeopleInfoFrame &frame, QWidget *parent = nullptr);

    // View mode offers only copy and save.
    void SetViewMode(bool view);
    // Shows PHOTO of the current owner record.
    void Refresh();

    // Cuts, rescales and encodes any picture, then stores it in PHOTO; false (and a message) when it cannot.
    bool StorePicture(const QImage &picture);
    bool LoadFile(const QString &fileName);
    bool SaveFile(const QString &fileName);

    QAction *CutA = nullptr, *CopyA = nullptr, *PasteA = nullptr, *DeleteA = nullptr, *LoadA = nullptr,
            *SaveA = nullptr, *PhotoA = nullptr;

private:
    QByteArray Photo() const;
    void SetPhoto(const QByteArray &jpeg);
    void Copy();

    TFr_PeopleInfoFrame &m_frame;
};
