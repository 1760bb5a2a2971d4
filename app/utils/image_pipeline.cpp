#include "utils/image_pipeline.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QPainter>
#include <QTransform>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace brindamel {
namespace {

constexpr int kEditingSide = 2048;
constexpr int kEditingQuality = 92;
constexpr QRgb kBackdrop = qRgb(21, 21, 21);

// The longest side brought down to `maxSide`; the other side follows the aspect ratio to the
// nearest pixel. A picture that fits is never enlarged.
QSize fittedSize(QSize size, int maxSide) {
  const int w = size.width();
  const int h = size.height();
  if (w <= maxSide && h <= maxSide) return size;
  if (w < h) return {std::max(1, qRound(double(w) * maxSide / h)), maxSide};
  return {maxSide, std::max(1, qRound(double(h) * maxSide / w))};
}

QImage fitted(const QImage& image, int maxSide) {
  const QSize target = fittedSize(image.size(), maxSide);
  if (target == image.size()) return image;
  // Shrinking with smooth scaling averages every source pixel into its target pixel.
  QImage scaled = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  scaled.setColorSpace(image.colorSpace());
  return scaled;
}

// The EXIF orientation applied to the pixels. The reader's own automatic transform would do the
// same but drops the colour profile on the way (Qt 6.4).
QImage upright(const QImage& image, QImageIOHandler::Transformations orientation) {
  if (orientation == QImageIOHandler::TransformationNone) return image;
  QImage turned;
  if (orientation == QImageIOHandler::TransformationRotate270) {
    turned = image.transformed(QTransform().rotate(270));
  } else {
    turned = image.mirrored(orientation.testFlag(QImageIOHandler::TransformationMirror),
                            orientation.testFlag(QImageIOHandler::TransformationFlip));
    if (orientation.testFlag(QImageIOHandler::TransformationRotate90)) {
      turned = turned.transformed(QTransform().rotate(90));
    }
  }
  turned.setColorSpace(image.colorSpace());
  return turned;
}

QImage onBackdrop(const QImage& image) {
  QImage flat(image.size(), QImage::Format_RGB32);
  flat.fill(kBackdrop);
  QPainter painter(&flat);
  painter.drawImage(0, 0, image);
  painter.end();
  return flat;
}

// libjpeg reports fatal errors through error_exit, which must not return; it jumps back into
// writeJpeg. Nothing with a destructor lives in writeJpeg's frame, so the jump skips none.
struct JpegErrorTrap {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void onJpegError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrorTrap*>(info->err)->jump, 1);
}

void ignoreJpegMessage(j_common_ptr /*info*/) {}

struct JpegInput {
  const uchar* pixels;
  int width;
  int height;
  qsizetype bytesPerLine;
  bool gray;
  int quality;
  const JOCTET* icc;
  unsigned int iccSize;
};

// Writes the picture into a buffer from malloc (`*out`, `*outSize`), which the caller frees
// even on failure. False when libjpeg gives up.
bool writeJpeg(const JpegInput& input, unsigned char** out, unsigned long* outSize) {
  jpeg_compress_struct info;
  JpegErrorTrap trap;
  info.err = jpeg_std_error(&trap.manager);
  trap.manager.error_exit = onJpegError;
  trap.manager.output_message = ignoreJpegMessage;
  if (setjmp(trap.jump) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, outSize);
  info.image_width = static_cast<JDIMENSION>(input.width);
  info.image_height = static_cast<JDIMENSION>(input.height);
  if (input.gray) {
    info.input_components = 1;
    info.in_color_space = JCS_GRAYSCALE;
  } else {
    // QImage::Format_RGB32 holds 0xffRRGGBB words in native byte order.
    info.input_components = 4;
    info.in_color_space = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB;
  }
  // Defaults: JFIF, the standard Huffman tables (no optimised coding), sequential (baseline).
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, input.quality, /*force_baseline=*/TRUE);
  for (int c = 0; c < info.num_components; ++c) {
    info.comp_info[c].h_samp_factor = 1;
    info.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  if (input.icc != nullptr && input.iccSize > 0) jpeg_write_icc_profile(&info, input.icc, input.iccSize);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(input.pixels + info.next_scanline * input.bytesPerLine);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

int maxSideOf(ImagePurpose purpose) { return purpose == ImagePurpose::avatar ? 512 : 1600; }

int jpegQualityOf(ImagePurpose purpose) { return purpose == ImagePurpose::avatar ? 82 : 80; }

QImage decodeImageBounded(const QByteArray& bytes, int maxSide) {
  if (bytes.isEmpty()) return {};
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  reader.setAutoTransform(false);
  if (maxSide > 0 && reader.format() == "jpeg") {
    // A JPEG decodes directly at 1/2, 1/4 or 1/8 of its size; the largest of those that still
    // covers the fitted size spares the full-size buffer, and smooth scaling does the rest. (The
    // reader's own scaling to an arbitrary size is slower than decoding in full.) The stored size
    // comes before the orientation, and fitting into a square treats both orientations alike.
    const QSize stored = reader.size();
    const QSize target = fittedSize(stored, maxSide);
    QSize reduced = stored;
    for (int denominator = 2; denominator <= 8 && stored.isValid(); denominator *= 2) {
      const QSize candidate((stored.width() + denominator - 1) / denominator,
                            (stored.height() + denominator - 1) / denominator);
      if (candidate.width() < target.width() || candidate.height() < target.height()) break;
      reduced = candidate;
    }
    if (reduced != stored) reader.setScaledSize(reduced);
  }
  const QImage stored = reader.read();
  if (stored.isNull()) return {};
  const QImage image = upright(stored, reader.transformation());
  return maxSide > 0 ? fitted(image, maxSide) : image;
}

namespace image_pipeline {

std::optional<QByteArray> encodeJpeg(const QImage& source, int quality) {
  if (source.isNull()) return std::nullopt;
  // JPEG has no alpha: dropping it would show whatever colour the transparent pixels still hold
  // (content the user erased, say), so every path lays them on the backdrop first. A flattened
  // picture is a new image and carries no colour profile.
  const QImage image = source.hasAlphaChannel() ? onBackdrop(source) : source;
  const bool gray = image.format() == QImage::Format_Grayscale8 ||
                    image.format() == QImage::Format_Grayscale16;
  const QImage pixels =
      image.convertToFormat(gray ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
  if (pixels.isNull()) return std::nullopt;
  // Qt's colour spaces are RGB ones; a grey JPEG gets no profile rather than one that does not
  // match its single channel.
  const QByteArray icc =
      !gray && image.colorSpace().isValid() ? image.colorSpace().iccProfile() : QByteArray();
  const JpegInput input{pixels.constBits(),
                        pixels.width(),
                        pixels.height(),
                        pixels.bytesPerLine(),
                        gray,
                        std::clamp(quality, 1, 100),
                        reinterpret_cast<const JOCTET*>(icc.constData()),
                        static_cast<unsigned int>(icc.size())};
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  const bool written = writeJpeg(input, &out, &outSize);
  std::optional<QByteArray> result;
  if (written && out != nullptr) result.emplace(reinterpret_cast<const char*>(out), qsizetype(outSize));
  std::free(out);
  return result;
}

std::optional<QByteArray> normalizeForEditingNow(const QByteArray& bytes) {
  const QImage image = decodeImageBounded(bytes, kEditingSide);
  if (image.isNull()) return std::nullopt;
  return encodeJpeg(image, kEditingQuality);
}

std::optional<QByteArray> rotateClockwiseNow(const QByteArray& bytes) {
  const QImage image = decodeImageBounded(bytes, /*maxSide=*/0);
  if (image.isNull()) return std::nullopt;
  QImage turned = image.transformed(QTransform().rotate(90));
  turned.setColorSpace(image.colorSpace());
  return encodeJpeg(turned, kEditingQuality);
}

std::optional<QByteArray> finalizeImageNow(const QByteArray& bytes, int maxSide, int jpegQuality) {
  QImage image = decodeImageBounded(bytes, maxSide);
  if (image.isNull()) return std::nullopt;
  // A flattened picture is a new image: its colour profile is not carried over.
  if (image.hasAlphaChannel()) image = fitted(onBackdrop(image), maxSide);
  return encodeJpeg(image, jpegQuality);
}

}  // namespace image_pipeline

QFuture<std::optional<QByteArray>> normalizeForEditing(QByteArray bytes) {
  return QtConcurrent::run(
      [bytes = std::move(bytes)] { return image_pipeline::normalizeForEditingNow(bytes); });
}

QFuture<std::optional<QByteArray>> rotateClockwise(QByteArray bytes) {
  return QtConcurrent::run(
      [bytes = std::move(bytes)] { return image_pipeline::rotateClockwiseNow(bytes); });
}

QFuture<std::optional<QByteArray>> finalizeImage(QByteArray bytes, ImagePurpose purpose) {
  return QtConcurrent::run([bytes = std::move(bytes), side = maxSideOf(purpose),
                            quality = jpegQualityOf(purpose)] {
    return image_pipeline::finalizeImageNow(bytes, side, quality);
  });
}

}  // namespace brindamel
