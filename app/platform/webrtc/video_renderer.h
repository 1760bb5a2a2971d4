// VideoRenderer: shows one video track in a QVideoSink (the sink of a VideoOutput on screen).
#pragma once

#include <QObject>
#include <QPointer>
#include <QVideoFrame>
#include <QVideoSink>

#include <memory>

namespace brindamel::webrtc {

class MediaTrack;

class VideoRenderer final : public QObject {
  Q_OBJECT

 public:
  explicit VideoRenderer(QObject* parent = nullptr);
  ~VideoRenderer() override;

  // Readies the renderer. Always true: frames need nothing more than a sink.
  bool initialize();

  // Where frames go. The sink belongs to the screen; the renderer only borrows it.
  void setVideoSink(QVideoSink* sink);
  QVideoSink* videoSink() const { return _sink; }

  // Shows `track` from now on, replacing what was shown; none clears the picture.
  void setSource(std::shared_ptr<MediaTrack> track);
  std::shared_ptr<MediaTrack> source() const { return _source; }

  // Detaches the source; the renderer shows nothing more.
  void dispose();

  // Called by tracks, on the UI thread, for each new frame.
  void presentFrame(const QVideoFrame& frame);

  int framesShown() const { return _framesShown; }

 signals:
  void frameShown();

 private:
  QPointer<QVideoSink> _sink;
  std::shared_ptr<MediaTrack> _source;
  int _framesShown = 0;
};

}  // namespace brindamel::webrtc
