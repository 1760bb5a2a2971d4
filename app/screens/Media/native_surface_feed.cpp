#include "screens/Media/native_surface_feed.h"

#include "platform/texture_registry.h"

#include <QVideoFrame>

namespace brindamel {

NativeSurfaceFeed::NativeSurfaceFeed(QObject* parent) : QObject(parent) {}

void NativeSurfaceFeed::setTextureId(qint64 id) {
  if (id == _textureId) return;
  _textureId = id;
  _connect();
  Q_EMIT changed();
}

void NativeSurfaceFeed::setOutput(QVideoSink* sink) {
  if (sink == _output.data()) return;
  _output = sink;
  _connect();
  Q_EMIT changed();
}

void NativeSurfaceFeed::_connect() {
  disconnect(_connection);
  if (_hasFrame) {
    _hasFrame = false;
    Q_EMIT hasFrameChanged();
  }
  QVideoSink* source = _textureId > 0 ? TextureRegistry::instance().sink(_textureId) : nullptr;
  if (!source || !_output) return;
  _connection = connect(source, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
    if (!_output) return;
    _output->setVideoFrame(frame);
    if (!_hasFrame) {
      _hasFrame = true;
      Q_EMIT hasFrameChanged();
    }
  });
  // The picture already there (a paused player) shows at once.
  const QVideoFrame current = source->videoFrame();
  if (current.isValid()) _output->setVideoFrame(current);
}

}  // namespace brindamel
