// QtNativeMedia: the native media service on Qt Multimedia (GStreamer on Linux). Videos play from
// memory (a QMediaPlayer on a QBuffer: nothing is written to disk); the camera runs on QCamera
// with QImageCapture for photos and QMediaRecorder for MP4 videos. Pictures go to QVideoSinks
// registered in the TextureRegistry.
#pragma once

#include "platform/native_media_channel.h"

#include <QObject>

#include <map>
#include <memory>

namespace brindamel {

// UI thread only. Replies follow the camera's and the player's method tables: "videoCreate" gives
// {"id", "textureId", "width", "height", "durationMs"}; "videoStatus" gives {"playing",
// "positionMs", "durationMs"}; "cameraStart", "cameraSwitchFacing" and "cameraSetLens" give the
// camera configuration; "cameraTakePhoto" and "cameraStopVideo" give {"bytes"}. Players live
// until "videoDispose" or the end of this object.
class QtNativeMedia final : public QObject, public NativeMediaChannel {
  Q_OBJECT

 public:
  explicit QtNativeMedia(QObject* parent = nullptr);
  ~QtNativeMedia() override;

  QCoro::Task<QVariant> invoke(QString method, QVariantMap arguments) override;

  // Ends the video opens still under way: their players go, and the loop turns (bounded) until
  // each open has returned its failure. Called when the application is about to quit, since
  // nothing resumes an open's wait once the loop has stopped.
  void finishOpens();

  int playerCountForTesting() const { return static_cast<int>(_players.size()); }

 private:
  struct Player;
  struct Camera;

  QCoro::Task<QVariant> _videoCreate(QVariantMap arguments);
  Player& _player(const QVariantMap& arguments);
  QVariant _videoStatus(const QVariantMap& arguments);

  QCoro::Task<QVariant> _cameraStart(QString facing);
  QCoro::Task<QVariant> _cameraSwitchFacing();
  QCoro::Task<QVariant> _cameraSetLens(QString lens);
  void _cameraStop();
  Camera& _camera();
  QVariant _cameraSetZoom(double ratio);
  QVariant _cameraSetTorch(bool enabled);
  void _cameraTapToFocus(double x, double y);
  QCoro::Task<QVariant> _cameraTakePhoto();
  QCoro::Task<QVariant> _cameraStartVideo();
  QCoro::Task<QVariant> _cameraStopVideo();
  QVariantMap _cameraConfiguration() const;

  std::map<QString, std::unique_ptr<Player>> _players;
  quint64 _lastPlayerNumber = 0;
  int _opening = 0;
  std::unique_ptr<Camera> _activeCamera;
  quint64 _lastCameraGeneration = 0;
};

}  // namespace brindamel
