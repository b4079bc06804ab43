/*
 * Picks a portrait: one page shows the picture in the edit panel, and one page per video input
 * shows a live preview. The single preview widget moves into the layout of whichever camera page
 * is current. Changing pages always stops the running camera first, and starts a new one only for
 * a camera page, so at most one camera runs at a time. A snapshot loads the preview's latest frame
 * into the edit panel and goes back to the photo page. EditPhoto runs the dialog and, when it is
 * confirmed, re-encodes the panel's output as JPEG.
 */
#include "DFotoUnit.h"
#include "ImageEditPanel.h"
#include "PhotoImage.h"

#include "Localization.h"
#include "SharedDialogs.h"

#include <QCamera>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>

namespace {
QString Str(const char *utf8) { return TranslateText(utf8); }
constexpr char kDeviceTag[] = "tag";
} // namespace

TDFotoForm::TDFotoForm(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("DFotoForm"));
    setWindowTitle(Str("Photo selection"));
    resize(809, 643);
    auto *top = new QVBoxLayout(this);
    Pages = new QTabWidget;
    top->addWidget(Pages, 1);

    PhotoPage = new QWidget;
    PhotoPage->setAutoFillBackground(true);
    QPalette white = PhotoPage->palette();
    white.setColor(QPalette::Window, Qt::white);
    PhotoPage->setPalette(white);
    auto *area = new QGridLayout(PhotoPage);
    m_border = new QFrame;
    m_border->setFrameShape(QFrame::Box);
    Editor = new CImageEditPanel(m_border);
    // The panel sits 2 px inside the frame, and LoadPicture makes the frame 4 px larger than the
    // panel, so the border fits closely around it.
    Editor->move(2, 2);
    area->addWidget(m_border, 0, 0, Qt::AlignCenter);
    Pages->addTab(PhotoPage, Str("Photo"));

    // One page per video input; a machine without one keeps only the "Photo" page.
    const QList<QCameraDevice> devices = QMediaDevices::videoInputs();
    for (int i = 0; i < devices.size(); ++i) {
        auto *page = new QWidget;
        // The page keeps the device's index in the list read here. PageChanged reads the list
        // again and treats an index past its end as no camera.
        page->setProperty(kDeviceTag, i);
        new QVBoxLayout(page);
        Pages->addTab(page, devices[i].description());
    }
    Preview = new QVideoWidget(this);
    Preview->setVisible(Pages->count() > 1);
    // With no cameras the tab bar is hidden too, leaving only the picture page.
    Pages->tabBar()->setVisible(Pages->count() > 1);

    auto *buttons = new QHBoxLayout;
    SnapshotButton = new QPushButton(Str("Photo"));
    SnapshotButton->setEnabled(false);
    OkButton = new QPushButton(Str("OK"));
    OkButton->setDefault(true);
    CancelButton = new QPushButton(Str("Cancel"));
    buttons->addWidget(SnapshotButton);
    buttons->addStretch(1);
    buttons->addWidget(OkButton);
    buttons->addWidget(CancelButton);
    top->addLayout(buttons);
    connect(OkButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(SnapshotButton, &QPushButton::clicked, this, [this] {
        // Takes whatever frame the sink holds last. Before the first frame arrives the image is
        // null, and the operator gets a warning instead of an empty picture.
        const QVideoFrame frame = Preview->videoSink() ? Preview->videoSink()->videoFrame() : QVideoFrame();
        const QImage image = frame.toImage();
        if (image.isNull()) {
            ShowMessageBox(Str("The camera has not delivered a picture yet."), mbOK, miWarning);
            return;
        }
        TakeSnapshot(image);
    });
    connect(Pages, &QTabWidget::currentChanged, this, &TDFotoForm::PageChanged);
    // This is set after the currentChanged connection so that PageChanged starts the first camera
    // when the dialog opens.
    if (Pages->count() > 1)
        Pages->setCurrentIndex(1);
}

TDFotoForm::~TDFotoForm() { StopCamera(); }

// The session is deleted before the camera it uses. Calling this again is harmless, because both
// pointers are reset.
void TDFotoForm::StopCamera()
{
    if (m_camera)
        m_camera->stop();
    delete m_session;
    m_session = nullptr;
    delete m_camera;
    m_camera = nullptr;
}

// Every change stops the current camera. The photo page has no device tag, so choosing it just
// switches the snapshot button off.
void TDFotoForm::PageChanged(int index)
{
    StopCamera();
    QWidget *page = Pages->widget(index);
    const QVariant tag = page ? page->property(kDeviceTag) : QVariant();
    const QList<QCameraDevice> devices = QMediaDevices::videoInputs();
    if (!tag.isValid() || tag.toInt() >= devices.size()) {
        SnapshotButton->setEnabled(false);
        return;
    }
    page->layout()->addWidget(Preview);
    m_camera = new QCamera(devices[tag.toInt()]);
    m_session = new QMediaCaptureSession;
    m_session->setCamera(m_camera);
    m_session->setVideoOutput(Preview);
    m_camera->start();
    SnapshotButton->setEnabled(true);
}

void TDFotoForm::LoadPicture(const QImage &picture)
{
    Editor->LoadPicture(picture);
    m_border->setFixedSize(Editor->size() + QSize(4, 4));
}

void TDFotoForm::TakeSnapshot(const QImage &frame)
{
    // Switching to the photo page also stops the camera through PageChanged.
    LoadPicture(frame);
    Pages->setCurrentWidget(PhotoPage);
}

// jpeg is replaced only when the dialog is confirmed and the encoding succeeds. On cancel or an
// encoding error it keeps its old bytes and false is returned.
bool EditPhoto(QByteArray &jpeg, QWidget *parent)
{
    TDFotoForm form(parent);
    form.LoadPicture(QImage::fromData(jpeg));
    if (form.exec() != QDialog::Accepted)
        return false;
    QByteArray out;
    QString error;
    const QImage portrait = form.Editor->Output();
    if (!EncodePhotoJpeg(portrait, out, &error)) {
        ShowMessageBox(error, mbOK, miError);
        return false;
    }
    jpeg = out;
    return true;
}
