#pragma once
// The owner's portrait: Lanczos rescaling, the dimmed background of the crop
// editor and the JPEG that fits the PHOTO field.

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QString>

constexpr int kPhotoWidth = 150, kPhotoHeight = 200;
constexpr int kPhotoMaxBytes = 7999;

using TResampleFilter = double (*)(double);
double Lanczos3Filter(double x);

// Rescales source into target (its size already set), both 24-bit.
// False with "Source bitmap too small" when the source is empty.
bool ResampleBitmap(const QImage &source, QImage &target, TResampleFilter filter, double radius,
                    QString *error = nullptr);

// A darker, greyer, slightly softened 24-bit copy.
QImage DimBitmap(const QImage &source);

// The highest JPEG quality whose picture is at most maxBytes. False with a
// message when even quality 1 does not fit.
bool EncodePhotoJpeg(const QImage &picture, QByteArray &jpeg, QString *error = nullptr, int maxBytes = kPhotoMaxBytes,
                     int *quality = nullptr);

// The largest 3:4 rectangle centred on a picture of that size.
QRect CentredPhotoCrop(const QSize &size);

// Cuts crop from picture, rescales it to 150 x 200 and encodes it.
bool PhotoFromImage(const QImage &picture, const QRect &crop, QByteArray &jpeg, QString *error = nullptr);
