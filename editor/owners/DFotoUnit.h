#pragma once
// "Photo selection": the crop editor on the current picture and one page per
// video input with its live preview and a snapshot into the editor.

#include <QByteArray>
#include <QDialog>
#include <QImage>

class CImageEditPanel;
class QCamera;
class QFrame;
class QMediaCaptureSession;
class QPushButton;
class QTabWidget;
class QVideoWidget;

class TDFotoForm : public QDialog
{
    Q_OBJECT

public:
    explicit TDFotoForm(QWidget *parent = nullptr);
    ~TDFotoForm() override;

    // Loads the picture into the editor (an empty one gives a blank page) and shows the "Photo" page.
    void LoadPicture(const QImage &picture);
    // A camera frame into the editor, as the "Photo" button does.
    void TakeSnapshot(const QImage &frame);

    QTabWidget *Pages = nullptr;
    QWidget *PhotoPage = nullptr;
    CImageEditPanel *Editor = nullptr;
    QPushButton *SnapshotButton = nullptr, *OkButton = nullptr, *CancelButton = nullptr;
    QVideoWidget *Preview = nullptr;

private:
    void PageChanged(int index);
    void StopCamera();

    QFrame *m_border = nullptr;
    QMediaCaptureSession *m_session = nullptr;
    QCamera *m_camera = nullptr;
};

// Opens the dialog on the JPEG; when confirmed, jpeg becomes the new 150 x 200
// portrait and true is returned. A portrait that cannot be encoded is reported.
bool EditPhoto(QByteArray &jpeg, QWidget *parent = nullptr);
