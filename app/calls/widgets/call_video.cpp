#include "call_video.h"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QVideoFrameFormat>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstdint>

namespace brindamel {

namespace {

// Y'CbCr to RGB in 16.16 fixed point.
struct Matrix {
  int yOffset;
  int y;
  int rv;
  int gu;
  int gv;
  int bu;
};

Matrix matrixFor(const QVideoFrameFormat& format) {
  // Decoders state BT.709 for HD streams when they know it; everything else is taken as BT.601,
  // which is what cameras and the streams without a stated space use.
  const bool bt709 = format.colorSpace() == QVideoFrameFormat::ColorSpace_BT709;
  const bool full = format.colorRange() == QVideoFrameFormat::ColorRange_Full;
  const double kr = bt709 ? 0.2126 : 0.299;
  const double kb = bt709 ? 0.0722 : 0.114;
  const double kg = 1.0 - kr - kb;
  const double yScale = full ? 1.0 : 255.0 / 219.0;
  const double cScale = full ? 1.0 : 255.0 / 224.0;
  const auto fixed = [](double value) { return int(value * 65536.0 + (value < 0 ? -0.5 : 0.5)); };
  return Matrix{
      full ? 0 : 16,
      fixed(yScale),
      fixed(2.0 * (1.0 - kr) * cScale),
      fixed(-2.0 * (1.0 - kb) * kb / kg * cScale),
      fixed(-2.0 * (1.0 - kr) * kr / kg * cScale),
      fixed(2.0 * (1.0 - kb) * cScale),
  };
}

uchar clampByte(int fixedValue) { return uchar(std::clamp((fixedValue + 32768) >> 16, 0, 255)); }

}  // namespace

CallVideo::CallVideo(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents, true);
  connect(&_conversion, &QFutureWatcher<QImage>::finished, this, &CallVideo::_converted);
}

// A conversion still running when the item goes finishes on its own: it holds its frame, and its
// result goes nowhere once the watcher is gone.
CallVideo::~CallVideo() = default;

void CallVideo::setFillMode(FillMode mode) {
  if (mode == _fillMode) return;
  _fillMode = mode;
  update();
  emit fillModeChanged();
}

void CallVideo::setMirrored(bool mirrored) {
  if (mirrored == _mirrored) return;
  _mirrored = mirrored;
  update();
  emit mirroredChanged();
}

void CallVideo::showFrame(const QVideoFrame& frame) {
  if (!frame.isValid()) return;
  _waiting = frame;
  // A hidden picture waits with its latest frame: nobody sees what its conversion would cost.
  if (!_converting && isVisible()) _convertNext();
}

void CallVideo::clearFrame() {
  ++_generation;
  _waiting = QVideoFrame();
  if (_image.isNull()) return;
  _image = QImage();
  update();
  emit frameChanged();
}

void CallVideo::_convertNext() {
  if (!_waiting.isValid()) return;
  QVideoFrame frame = std::move(_waiting);
  _waiting = QVideoFrame();
  _convertingGeneration = _generation;
  _converting = true;
  // A picture drawn at half its size or less is converted at that size: a grid of 720p tiles
  // would otherwise convert four times the pixels it shows.
  const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const int reduction = reductionFor(frame.size(), size() * ratio, _fillMode);
  _conversion.setFuture(QtConcurrent::run([frame, reduction] { return imageOf(frame, reduction); }));
}

void CallVideo::_converted() {
  _converting = false;
  const QFuture<QImage> done = _conversion.future();
  const QImage image = done.isValid() && done.resultCount() > 0 ? done.result() : QImage();
  if (_convertingGeneration == _generation && !image.isNull()) {
    const bool sizeChanged = image.size() != _image.size();
    _image = image;
    _imageChanged = true;
    update();
    if (sizeChanged) emit frameChanged();
    emit frameReady();
  }
  if (isVisible()) _convertNext();
}

void CallVideo::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemVisibleHasChanged && value.boolValue && !_converting) _convertNext();
}

void CallVideo::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size()) update();
}

QSGNode* CallVideo::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<QSGImageNode*>(old);
  const Placement placement = placementOf(size(), _image.size(), _fillMode);
  if (_image.isNull() || placement.target.isEmpty()) {
    delete node;
    return nullptr;
  }
  if (!node) {
    node = window()->createImageNode();
    node->setOwnsTexture(true);
    node->setFiltering(QSGTexture::Linear);
    _imageChanged = true;
  }
  if (_imageChanged) {
    // A texture per frame: the window uploads it on its render thread with the next frame.
    QSGTexture* texture = window()->createTextureFromImage(_image);
    if (!texture) {
      delete node;
      return nullptr;
    }
    node->setTexture(texture);
    _imageChanged = false;
  }
  node->setRect(placement.target);
  node->setSourceRect(placement.source);
  node->setTextureCoordinatesTransform(_mirrored ? QSGImageNode::MirrorHorizontally : QSGImageNode::NoTransform);
  return node;
}

CallVideo::Placement CallVideo::placementOf(QSizeF item, QSize picture, FillMode mode) {
  if (picture.isEmpty() || item.isEmpty()) return {};
  const QRectF whole(QPointF(0, 0), QSizeF(picture));
  const double scaleX = item.width() / picture.width();
  const double scaleY = item.height() / picture.height();
  if (mode == PreserveAspectFit) {
    const double scale = std::min(scaleX, scaleY);
    const QSizeF shown(picture.width() * scale, picture.height() * scale);
    return {QRectF(QPointF((item.width() - shown.width()) / 2, (item.height() - shown.height()) / 2), shown), whole};
  }
  const double scale = std::max(scaleX, scaleY);
  const QSizeF seen(item.width() / scale, item.height() / scale);
  return {QRectF(QPointF(0, 0), item),
          QRectF(QPointF((picture.width() - seen.width()) / 2, (picture.height() - seen.height()) / 2), seen)};
}

int CallVideo::reductionFor(QSize picture, QSizeF shown, FillMode mode) {
  if (picture.isEmpty() || shown.isEmpty()) return 1;
  const double scaleX = shown.width() / picture.width();
  const double scaleY = shown.height() / picture.height();
  const double scale = mode == PreserveAspectFit ? std::min(scaleX, scaleY) : std::max(scaleX, scaleY);
  int reduction = 1;
  while (reduction < kMaxReduction && 2 * reduction * scale <= 1.0 && picture.width() >= 2 * reduction &&
         picture.height() >= 2 * reduction) {
    reduction *= 2;
  }
  return reduction;
}

QImage CallVideo::imageOf(const QVideoFrame& source, int reduction) {
  if (reduction != 1 && reduction != 2 && reduction != kMaxReduction) return {};
  const QVideoFrameFormat::PixelFormat format = source.pixelFormat();
  if (format != QVideoFrameFormat::Format_YUV420P && format != QVideoFrameFormat::Format_YV12) return {};
  QVideoFrame frame = source;
  if (!frame.map(QVideoFrame::ReadOnly)) return {};
  const int width = frame.width();
  const int height = frame.height();
  // Planes whose rows are shorter than the picture, or too few of them, are not read.
  const auto readable = [&](int plane, int rowBytes, int rows) {
    const qsizetype stride = frame.bytesPerLine(plane);
    return frame.bits(plane) && rowBytes > 0 && rows > 0 && stride >= rowBytes &&
           qsizetype(frame.mappedBytes(plane)) >= stride * (rows - 1) + rowBytes;
  };
  if (width < reduction || height < reduction || frame.planeCount() < 3 || !readable(0, width, height)) {
    frame.unmap();
    return {};
  }
  // Chroma at half size each way, rounded up; the toolkit's own frames of an odd size round it
  // down, and their last column or row takes the chroma before it.
  int chromaWidth = (width + 1) / 2;
  int chromaHeight = (height + 1) / 2;
  if (!readable(1, chromaWidth, chromaHeight) || !readable(2, chromaWidth, chromaHeight)) {
    chromaWidth = std::max(1, width / 2);
    chromaHeight = std::max(1, height / 2);
    if (!readable(1, chromaWidth, chromaHeight) || !readable(2, chromaWidth, chromaHeight)) {
      frame.unmap();
      return {};
    }
  }
  QImage image(width / reduction, height / reduction, QImage::Format_RGBA8888_Premultiplied);
  if (image.isNull()) {
    frame.unmap();
    return {};
  }
  const int uPlane = format == QVideoFrameFormat::Format_YV12 ? 2 : 1;
  const int vPlane = 3 - uPlane;
  const Matrix m = matrixFor(frame.surfaceFormat());
  const uchar* yBits = frame.bits(0);
  const uchar* uBits = frame.bits(uPlane);
  const uchar* vBits = frame.bits(vPlane);
  const qsizetype yStride = frame.bytesPerLine(0);
  const qsizetype uStride = frame.bytesPerLine(uPlane);
  const qsizetype vStride = frame.bytesPerLine(vPlane);
  const auto write = [&m](uchar* out, int luma, int u, int v) {
    out[0] = clampByte(luma + m.rv * v);
    out[1] = clampByte(luma + m.gu * u + m.gv * v);
    out[2] = clampByte(luma + m.bu * u);
    out[3] = 255;
  };
  if (reduction > 1) {
    // Each pixel the mean of a block: reduction × reduction luma samples and the chroma samples
    // under them, a quarter as many.
    const int block = reduction * reduction;
    const int chromaSide = reduction / 2;
    const int chromaBlock = chromaSide * chromaSide;
    for (int row = 0; row < image.height(); ++row) {
      uchar* out = image.scanLine(row);
      for (int column = 0; column < image.width(); ++column) {
        int lumaSum = 0;
        for (int dy = 0; dy < reduction; ++dy) {
          const uchar* yRow = yBits + (row * reduction + dy) * yStride + column * reduction;
          for (int dx = 0; dx < reduction; ++dx) lumaSum += yRow[dx];
        }
        int uSum = 0;
        int vSum = 0;
        for (int dy = 0; dy < chromaSide; ++dy) {
          const int chromaRow = std::min(row * chromaSide + dy, chromaHeight - 1);
          for (int dx = 0; dx < chromaSide; ++dx) {
            const int chromaColumn = std::min(column * chromaSide + dx, chromaWidth - 1);
            uSum += uBits[chromaRow * uStride + chromaColumn];
            vSum += vBits[chromaRow * vStride + chromaColumn];
          }
        }
        const int luma = ((lumaSum + block / 2) / block - m.yOffset) * m.y;
        write(out, luma, (uSum + chromaBlock / 2) / chromaBlock - 128, (vSum + chromaBlock / 2) / chromaBlock - 128);
        out += 4;
      }
    }
    frame.unmap();
    return image;
  }
  for (int row = 0; row < height; ++row) {
    const uchar* yRow = yBits + row * yStride;
    const int chromaRow = std::min(row / 2, chromaHeight - 1);
    const uchar* uRow = uBits + chromaRow * uStride;
    const uchar* vRow = vBits + chromaRow * vStride;
    uchar* out = image.scanLine(row);
    for (int column = 0; column < width; ++column) {
      const int luma = (int(yRow[column]) - m.yOffset) * m.y;
      const int chromaColumn = std::min(column / 2, chromaWidth - 1);
      const int u = int(uRow[chromaColumn]) - 128;
      const int v = int(vRow[chromaColumn]) - 128;
      write(out, luma, u, v);
      out += 4;
    }
  }
  frame.unmap();
  return image;
}

}  // namespace brindamel
