#include "screens/Media/shared_content_thumbs.h"

#include "screens/Chat/chat_source.h"
#include "utils/image_pipeline.h"
#include "utils/video_helper.h"

#include <QCoro/QCoroFuture>
#include <QPainter>
#include <QPainterPath>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace brindamel {
namespace {

struct ThumbResult {
  bool hasBytes = false;
  QImage picture;
};

QImage decodeOffThread(QByteArray bytes) {
  return decodeImageBounded(bytes, MediaThumbLoad::kDecodeSide);
}

// Everything after the account's answer runs without the tile: the answer is dropped when the
// tile is gone by then.
QCoro::Task<ThumbResult> fetchThumb(QPointer<ChatSource> source, QString conversationKey, Message message) {
  ThumbResult result;
  if (!source) co_return result;
  const std::optional<QByteArray> bytes = co_await source->loadMessageMedia(conversationKey, message);
  if (!bytes || bytes->isEmpty()) co_return result;
  result.hasBytes = true;
  QByteArray still = *bytes;
  if (message.isVideoAttachment()) {
    const QString cacheKey = conversationKey + QStringLiteral("|") + message.id;
    const VideoThumbnail info = co_await VideoHelper::getThumbnail(cacheKey, *bytes);
    if (!info.thumb || info.thumb->isEmpty()) co_return result;
    still = *info.thumb;
  }
  result.picture = co_await QtConcurrent::run(decodeOffThread, still);
  co_return result;
}

}  // namespace

MediaThumbLoad::MediaThumbLoad(ChatSource* source, QString conversationKey, Message message, QObject* parent)
    : QObject(parent),
      _source(source),
      _conversationKey(std::move(conversationKey)),
      _message(std::move(message)),
      _isVideo(_message.isVideoAttachment()) {}

void MediaThumbLoad::show() {
  _shown = true;
  _startIfDue();
}

void MediaThumbLoad::setHeld(bool held) {
  _held = held;
  _startIfDue();
}

void MediaThumbLoad::_startIfDue() {
  if (_started || _held || !_shown || !_source) return;
  _started = true;
  QCoro::connect(fetchThumb(_source, _conversationKey, _message), this, [this](ThumbResult result) {
    _state = result.hasBytes ? Loaded : Missing;
    _picture = std::move(result.picture);
    emit changed();
  });
}

SharedThumbPicture::SharedThumbPicture(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void SharedThumbPicture::setLoad(MediaThumbLoad* load) {
  if (load == _load) return;
  disconnect(_loadConnection);
  _load = load;
  if (load) _loadConnection = connect(load, &MediaThumbLoad::changed, this, [this] { update(); });
  emit loadChanged();
  update();
}

void SharedThumbPicture::setRadius(qreal radius) {
  if (qFuzzyCompare(radius, _radius)) return;
  _radius = radius;
  emit radiusChanged();
  update();
}

void SharedThumbPicture::paint(QPainter* painter) {
  if (!_load || width() <= 0 || height() <= 0) return;
  const QImage image = _load->picture();
  if (image.isNull()) return;
  const QRectF target(0, 0, width(), height());
  const qreal scale = std::max(target.width() / image.width(), target.height() / image.height());
  const QSizeF shown(target.width() / scale, target.height() / scale);
  const QRectF source(QPointF((image.width() - shown.width()) / 2, (image.height() - shown.height()) / 2), shown);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(target, _radius, _radius);
  painter->setClipPath(clip);
  painter->drawImage(target, image, source);
}

}  // namespace brindamel
