// VideoRenderer: shows one video track on a VideoSurface (an item of the call's screen).
#pragma once

#include <QObject>
#include <QPointer>
#include <QVideoFrame>

#include <memory>
#include <mutex>

namespace brindamel::webrtc {

class MediaTrack;

// What draws a renderer's frames: an item on screen that also derives from QObject. UI thread only.
class VideoSurface {
 public:
  virtual ~VideoSurface() = default;

  // Draws `frame` from now on. A surface may skip frames that come faster than it draws them.
  virtual void showFrame(const QVideoFrame& frame) = 0;
  // Draws no picture until the next frame.
  virtual void clearFrame() = 0;
};

}  // namespace brindamel::webrtc

Q_DECLARE_INTERFACE(brindamel::webrtc::VideoSurface, "brindamel.webrtc.VideoSurface")

namespace brindamel::webrtc {

class VideoRenderer final : public QObject {
  Q_OBJECT

 public:
  explicit VideoRenderer(QObject* parent = nullptr);
  ~VideoRenderer() override;

  // Readies the renderer. Always true: frames need nothing more than a surface.
  bool initialize();

  // Where frames go: a QObject implementing VideoSurface, or null. The surface belongs to the
  // screen; the renderer only borrows it, and a surface destroyed meanwhile simply gets nothing.
  void setSurface(QObject* surface);
  QObject* surface() const { return _surface; }

  // Shows `track` from now on, replacing what was shown; none clears the picture.
  void setSource(std::shared_ptr<MediaTrack> track);
  std::shared_ptr<MediaTrack> source() const { return _source; }

  // Detaches the source; the renderer shows nothing more.
  void dispose();

  // Called by tracks, on the UI thread, for each new frame.
  void presentFrame(const QVideoFrame& frame);
  // Called by tracks on their media thread: keeps `frame` as the next to present and has the UI
  // thread present it. A frame that comes before the UI thread got to the last one replaces it,
  // so a busy UI thread holds one frame per renderer, never a queue of them.
  void deliverFrame(QVideoFrame frame);

  int framesShown() const { return _framesShown; }

 signals:
  void frameShown();

 private:
  VideoSurface* _target() const;
  void _presentLatest();

  QPointer<QObject> _surface;
  std::shared_ptr<MediaTrack> _source;
  int _framesShown = 0;
  std::mutex _latestMutex;
  QVideoFrame _latest;         // under _latestMutex
  bool _latestPosted = false;  // under _latestMutex: the UI thread has yet to take _latest
};

}  // namespace brindamel::webrtc
