#include "platform/webrtc/video_renderer.h"

#include "platform/webrtc/media_track.h"

#include <utility>

namespace brindamel::webrtc {

VideoRenderer::VideoRenderer(QObject* parent) : QObject(parent) {}

VideoRenderer::~VideoRenderer() { dispose(); }

bool VideoRenderer::initialize() { return true; }

void VideoRenderer::setSurface(QObject* surface) { _surface = surface; }

VideoSurface* VideoRenderer::_target() const { return qobject_cast<VideoSurface*>(_surface.data()); }

void VideoRenderer::setSource(std::shared_ptr<MediaTrack> track) {
  if (track == _source) return;
  if (_source) _source->removeRenderer(this);
  _source = std::move(track);
  if (_source) {
    _source->addRenderer(this);
  } else if (VideoSurface* target = _target()) {
    target->clearFrame();
  }
}

void VideoRenderer::dispose() { setSource(nullptr); }

void VideoRenderer::deliverFrame(QVideoFrame frame) {
  {
    const std::lock_guard lock(_latestMutex);
    _latest = std::move(frame);
    if (_latestPosted) return;
    _latestPosted = true;
  }
  QMetaObject::invokeMethod(this, &VideoRenderer::_presentLatest, Qt::QueuedConnection);
}

void VideoRenderer::_presentLatest() {
  QVideoFrame frame;
  {
    const std::lock_guard lock(_latestMutex);
    frame = std::exchange(_latest, QVideoFrame());
    _latestPosted = false;
  }
  if (frame.isValid()) presentFrame(frame);
}

void VideoRenderer::presentFrame(const QVideoFrame& frame) {
  if (!_source) return;
  ++_framesShown;
  if (VideoSurface* target = _target()) target->showFrame(frame);
  emit frameShown();
}

}  // namespace brindamel::webrtc
