/*
 * Keeps encoded pictures in memory under short ids and serves them to QML as scaled images. A
 * picture is added to the store, its id goes into an image URL, and the provider splits that URL
 * back into id and fit, fetches the bytes and queues a response on the global thread pool. The
 * worker reads the stored size, works out how large the decode must be and signals finished. The
 * mutex guards the map and the id counter, because the store is shared between threads.
 */
#include "screens/Media/media_image_store.h"

#include "utils/image_pipeline.h"

#include <QBuffer>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <QMutexLocker>
#include <QRunnable>
#include <QThreadPool>

#include <algorithm>
#include <cmath>

namespace brindamel {
namespace {

class MediaImageResponse final : public QQuickImageResponse, public QRunnable {
 public:
  MediaImageResponse(std::optional<QByteArray> bytes, QSize requested, MediaImageFit fit)
      : _bytes(std::move(bytes)), _requested(requested), _fit(fit) {
    // The QML engine disposes of the response after finished(), so the pool must not delete it as
    // well when run() returns.
    setAutoDelete(false);
  }

  QQuickTextureFactory* textureFactory() const override {
    return _image.isNull() ? nullptr : QQuickTextureFactory::textureFactoryForImage(_image);
  }
  QString errorString() const override { return _image.isNull() ? QStringLiteral("no picture") : QString(); }

  void run() override {
    if (_bytes && !_bytes->isEmpty()) {
      QBuffer buffer(&*_bytes);
      buffer.open(QIODevice::ReadOnly);
      QImageReader reader(&buffer);
      reader.setDecideFormatFromContent(true);
      // The Rotate90 bit is also part of Qt's Rotate270 and of the mirrored quarter turns, so this
      // one test covers each orientation that swaps width and height.
      const bool turned = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
      const int side = MediaImageStore::decodeSideFor(reader.size(), turned, _requested, _fit);
      _image = decodeImageBounded(*_bytes, side);
    }
    // Emitted even when nothing was decoded; otherwise the Image item would wait forever. A null
    // _image then makes errorString report the failure.
    emit finished();
  }

 private:
  std::optional<QByteArray> _bytes;
  QSize _requested;
  MediaImageFit _fit;
  QImage _image;
};

}  // namespace

MediaImageStore& MediaImageStore::instance() {
  static MediaImageStore store;
  return store;
}

QString MediaImageStore::add(QByteArray bytes) {
  QMutexLocker lock(&_mutex);
  const QString id = QString::number(_next++);
  _bytes.insert(id, std::move(bytes));
  return id;
}

void MediaImageStore::remove(const QString& id) {
  QMutexLocker lock(&_mutex);
  _bytes.remove(id);
}

std::optional<QByteArray> MediaImageStore::bytes(const QString& id) const {
  QMutexLocker lock(&_mutex);
  const auto found = _bytes.constFind(id);
  if (found == _bytes.cend()) return std::nullopt;
  // The copy shares its data with the map and stays valid after `remove`.
  return *found;
}

int MediaImageStore::sizeForTesting() const {
  QMutexLocker lock(&_mutex);
  return static_cast<int>(_bytes.size());
}

QUrl MediaImageStore::urlFor(const QString& id, MediaImageFit fit) {
  return QUrl(QStringLiteral("image://%1/%2/%3")
                  .arg(QLatin1String(kProviderId), id,
                       fit == MediaImageFit::cover ? QStringLiteral("cover") : QStringLiteral("contain")));
}

int MediaImageStore::decodeSideFor(QSize stored, bool turned, QSize requested, MediaImageFit fit,
                                   int fallbackMaxSide) {
  const bool asked = requested.width() > 0 || requested.height() > 0;
  // With no readable size there is nothing to scale from, so the larger requested side serves as
  // the bound.
  if (!stored.isValid() || stored.isEmpty()) return asked ? std::max(requested.width(), requested.height()) : fallbackMaxSide;
  const int longest = std::max(stored.width(), stored.height());
  if (!asked) return std::min(longest, fallbackMaxSide);
  const QSize upright = turned ? stored.transposed() : stored;
  // A side left at 0 by the item follows the other one.
  const double sx = requested.width() > 0 ? double(requested.width()) / upright.width() : 0;
  const double sy = requested.height() > 0 ? double(requested.height()) / upright.height() : 0;
  // Cover takes the larger ratio and contain the smaller. A stored 4000x2000 picture that is
  // turned stands upright as 2000x4000; for a 500x500 box the ratios are 0.25 and 0.125, so cover
  // decodes at 1000 and contain at 500. When only one side was asked for, the other ratio is 0,
  // and max picks the real one.
  double scale = fit == MediaImageFit::cover ? std::max(sx, sy) : (sx > 0 && sy > 0 ? std::min(sx, sy) : std::max(sx, sy));
  // Small pictures are not enlarged by the decode.
  scale = std::min(scale, 1.0);
  return std::max(1, static_cast<int>(std::ceil(longest * scale)));
}

QQuickImageResponse* MediaImageProvider::requestImageResponse(const QString& id, const QSize& requestedSize) {
  // The last slash separates the fit from the id: "7/contain" gives key "7". Without a slash the
  // whole text is the key, and any fit other than "contain" counts as cover.
  const qsizetype slash = id.lastIndexOf(QLatin1Char('/'));
  const QString key = slash < 0 ? id : id.left(slash);
  const MediaImageFit fit = slash >= 0 && id.mid(slash + 1) == QStringLiteral("contain") ? MediaImageFit::contain
                                                                                          : MediaImageFit::cover;
  // The bytes are fetched here, before queueing, so removing the id afterwards does not disturb
  // this decode.
  auto* response = new MediaImageResponse(MediaImageStore::instance().bytes(key), requestedSize, fit);
  QThreadPool::globalInstance()->start(response);
  return response;
}

}  // namespace brindamel
