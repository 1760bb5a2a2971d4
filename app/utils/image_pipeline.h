// The image pipeline: every picture that is edited, sent or used as an avatar passes through it
// and leaves as a baseline JPEG with full-resolution chroma (4:4:4). Nothing but the pixels and
// the colour profile is carried over: no EXIF, XMP, IPTC or comment segment is written, and the
// EXIF orientation is applied to the pixels on the way in.
#pragma once

#include <QByteArray>
#include <QFuture>
#include <QImage>

#include <optional>

namespace brindamel {

// What a finished image is for, each with its longest side and JPEG quality.
enum class ImagePurpose { avatar, chat };

int maxSideOf(ImagePurpose purpose);      // avatar 512, chat 1600
int jpegQualityOf(ImagePurpose purpose);  // avatar 82, chat 80

// Each operation runs on a worker of the global thread pool and takes the bytes by value; the
// result is nullopt when the bytes hold no image the codecs recognise by content (JPEG, PNG, GIF,
// BMP, WebP, TIFF, ...). Images are decoded at the size they are fitted to, so large photos need
// no full-size buffer.

// Upright, fitted into 2048 pixels, JPEG quality 92: the picture the crop and compose screens
// start from.
QFuture<std::optional<QByteArray>> normalizeForEditing(QByteArray bytes);

// Turned 90° clockwise (width and height swap), not fitted, JPEG quality 92.
QFuture<std::optional<QByteArray>> rotateClockwise(QByteArray bytes);

// The image to send or to use as an avatar: transparent parts laid on opaque RGB (21, 21, 21),
// fitted into the purpose's side, at the purpose's JPEG quality.
QFuture<std::optional<QByteArray>> finalizeImage(QByteArray bytes, ImagePurpose purpose);

// The same steps on the calling thread, for callers that already run on a worker.
namespace image_pipeline {
std::optional<QByteArray> normalizeForEditingNow(const QByteArray& bytes);
std::optional<QByteArray> rotateClockwiseNow(const QByteArray& bytes);
std::optional<QByteArray> finalizeImageNow(const QByteArray& bytes, int maxSide, int jpegQuality);

// `image` as a baseline JFIF JPEG at `quality` (1…100) with the standard tables, every component
// sampled 1×1, and the image's ICC profile when it has one. Alpha is dropped. nullopt for a null
// image or when the encoder fails.
std::optional<QByteArray> encodeJpeg(const QImage& image, int quality);
}  // namespace image_pipeline

// The picture in `bytes`, upright and shrunk so that neither side exceeds `maxSide` (0: full
// size), decoded at that size where the format allows it. A null image when the bytes hold no
// image or its buffer would exceed the image reader's allocation limit, so a tiny file that
// claims a huge picture costs nothing.
QImage decodeImageBounded(const QByteArray& bytes, int maxSide);

}  // namespace brindamel
