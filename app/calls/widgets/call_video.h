// CallVideo: draws a call's video (a participant's camera or shared screen) as a texture of the
// scene graph. The frames come from a VideoRenderer as I420; each is turned into an RGB image on
// a worker thread and drawn by the window's own renderer, so showing video creates no graphics
// context of its own and the UI thread never waits for one.
#pragma once

#include "platform/webrtc/video_renderer.h"

#include <QFutureWatcher>
#include <QImage>
#include <QQuickItem>
#include <QVideoFrame>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class CallVideo : public QQuickItem, public webrtc::VideoSurface {
  Q_OBJECT
  Q_INTERFACES(brindamel::webrtc::VideoSurface)
  QML_ELEMENT
  Q_PROPERTY(FillMode fillMode READ fillMode WRITE setFillMode NOTIFY fillModeChanged)
  // Drawn as in a mirror (the user's own camera).
  Q_PROPERTY(bool mirrored READ mirrored WRITE setMirrored NOTIFY mirroredChanged)
  // Whether a picture is drawn; false until the first frame is ready and after clearFrame().
  Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY frameChanged)
  // The size of the picture drawn, in its texture's pixels: the video's, or a half or a quarter
  // of them when the item shows it that small.
  Q_PROPERTY(QSize frameSize READ frameSize NOTIFY frameChanged)

 public:
  // Fit: the whole picture, bands around it where the shapes differ. Crop: the item filled, the
  // picture's overflow cut on both sides.
  enum FillMode { PreserveAspectFit, PreserveAspectCrop };
  Q_ENUM(FillMode)

  explicit CallVideo(QQuickItem* parent = nullptr);
  ~CallVideo() override;

  FillMode fillMode() const { return _fillMode; }
  void setFillMode(FillMode mode);
  bool mirrored() const { return _mirrored; }
  void setMirrored(bool mirrored);
  bool hasFrame() const { return !_image.isNull(); }
  QSize frameSize() const { return _image.size(); }

  // Takes the latest frame. One frame is converted at a time; a frame that comes while one is
  // converted, or while the item is hidden, waits in place of any earlier one, so a slow screen
  // drops frames instead of queueing them.
  void showFrame(const QVideoFrame& frame) override;
  void clearFrame() override;

  // The most a frame is reduced by when converted.
  static constexpr int kMaxReduction = 4;

  // The RGB picture of an I420 (or YV12) frame, BT.601 unless the frame states BT.709, in limited
  // range unless it states full; a null image for a frame of another format or that cannot be
  // read. With a `reduction` of 2 or 4, each side is that many times smaller (rounded down), each
  // pixel the mean of the block it covers. Safe on any thread.
  static QImage imageOf(const QVideoFrame& frame, int reduction = 1);
  // The largest reduction (1, 2 or 4) that still leaves at least a pixel of picture for each pixel
  // of a picture shown at `shown` device pixels.
  static int reductionFor(QSize picture, QSizeF shown, FillMode mode);

  // Where the picture lands in an item of `item`'s size, and which part of it shows there.
  struct Placement {
    QRectF target;
    QRectF source;
  };
  static Placement placementOf(QSizeF item, QSize picture, FillMode mode);

 signals:
  void fillModeChanged();
  void mirroredChanged();
  void frameChanged();
  // A converted frame was handed to the scene graph (drawn with the window's next frame).
  void frameReady();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  void _convertNext();
  void _converted();

  FillMode _fillMode = PreserveAspectFit;
  bool _mirrored = false;
  QVideoFrame _waiting;      // the latest frame not converted yet
  QFutureWatcher<QImage> _conversion;
  bool _converting = false;  // until the watcher has told of its conversion's end
  quint64 _generation = 0;   // bumped by clearFrame(): a conversion started before is dropped
  quint64 _convertingGeneration = 0;
  QImage _image;             // what is drawn
  bool _imageChanged = false;  // read by the scene graph while the UI thread waits
};

}  // namespace brindamel
