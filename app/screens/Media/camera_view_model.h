// CameraViewModel: the in-app camera's model. It drives the native media service's camera
// (preview, lenses, zoom, torch, focus, photo, video) and hands what is captured or picked from
// the gallery to the compose screens, whose answer finishes the camera with one
// CameraCapturedMedia. The page (CameraInAppScreen.qml) draws its state and forwards gestures.
#pragma once

#include "platform/app_lifecycle.h"
#include "platform/file_dialogs.h"
#include "platform/native_media_channel.h"
#include "services/call_audio_service.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>
#include <optional>

namespace brindamel {

// What the camera gives the chat: a finished image (JPEG) or a video (metadata stripped), with
// the compose screen's caption and view-once choice.
struct CameraCapturedMedia {
  Q_GADGET
  QML_VALUE_TYPE(cameraCapturedMedia)
  Q_PROPERTY(QString kind MEMBER kind)
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(QByteArray bytes MEMBER bytes)
  Q_PROPERTY(QString caption MEMBER caption)
  Q_PROPERTY(bool viewOnce MEMBER viewOnce)
  // An integer, or null for images and videos of unknown length.
  Q_PROPERTY(QVariant durationSeconds READ durationValue)

 public:
  QString kind;  // "image" or "video"
  QString name;
  QByteArray bytes;
  QString caption;
  bool viewOnce = false;
  std::optional<qint64> durationSeconds;

  QVariant durationValue() const {
    return durationSeconds ? QVariant::fromValue(*durationSeconds) : QVariant();
  }
  bool operator==(const CameraCapturedMedia&) const = default;
};

// What a compose screen answers: the finished bytes, the trimmed caption, the view-once flag and,
// for videos, the length when it learned one.
struct ComposedMedia {
  QByteArray bytes;
  QString caption;
  bool viewOnce = false;
  std::optional<qint64> durationSeconds;
};

// A compose screen's answer as QML or C++ hands it over (a map, a gadget or an object with the
// fields bytes, caption, viewOnce, durationSeconds); none for a null or unreadable answer.
std::optional<ComposedMedia> composedMediaFrom(const QVariant& answer);

// Minutes and seconds, each with at least two digits: 00:07, 01:05, 12:30.
QString formatRecordTimer(qint64 seconds);

// One compose screen the camera waits for; `answered` resumes the wait (also when the camera
// goes away first, with nothing set).
class CameraComposeRequest final : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  bool failed = false;
  QString error;
  std::optional<ComposedMedia> result;

 Q_SIGNALS:
  void answered();
};

// UI thread only. Every change of the state below emits `changed`.
class CameraViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString initialCaption READ initialCaption WRITE setInitialCaption NOTIFY changed)
  Q_PROPERTY(bool open READ isOpen NOTIFY changed)
  Q_PROPERTY(QString mode READ modeName NOTIFY changed)
  Q_PROPERTY(bool hasTexture READ hasTexture NOTIFY changed)
  Q_PROPERTY(qint64 textureId READ textureIdOrZero NOTIFY changed)
  Q_PROPERTY(int previewWidth READ previewWidth NOTIFY changed)
  Q_PROPERTY(int previewHeight READ previewHeight NOTIFY changed)
  Q_PROPERTY(int sensorRotation READ sensorRotation NOTIFY changed)
  Q_PROPERTY(bool isFront READ isFront NOTIFY changed)
  Q_PROPERTY(bool hasFlash READ hasFlash NOTIFY changed)
  Q_PROPERTY(bool torchOn READ torchOn NOTIFY changed)
  Q_PROPERTY(bool isRecording READ isRecording NOTIFY changed)
  Q_PROPERTY(bool isBusy READ isBusy NOTIFY changed)
  Q_PROPERTY(bool isReady READ isReady NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)
  Q_PROPERTY(double minZoom READ minZoom NOTIFY changed)
  Q_PROPERTY(double maxZoom READ maxZoom NOTIFY changed)
  Q_PROPERTY(double zoom READ zoom NOTIFY changed)
  Q_PROPERTY(bool hasMultiCamera READ hasMultiCamera NOTIFY changed)
  Q_PROPERTY(bool ultraWide READ ultraWide NOTIFY changed)
  Q_PROPERTY(bool showZoomBadge READ showZoomBadge NOTIFY changed)
  Q_PROPERTY(QString zoomBadgeText READ zoomBadgeText NOTIFY changed)
  Q_PROPERTY(bool hasFocusPoint READ hasFocusPoint NOTIFY changed)
  Q_PROPERTY(QPointF focusPoint READ focusPointOrOrigin NOTIFY changed)
  Q_PROPERTY(int recordSeconds READ recordSeconds NOTIFY changed)
  Q_PROPERTY(QString recordTimerText READ recordTimerText NOTIFY changed)
  Q_PROPERTY(bool flashing READ flashing NOTIFY changed)
  Q_PROPERTY(bool showTorchButton READ showTorchButton NOTIFY changed)
  Q_PROPERTY(bool showZoomSelector READ showZoomSelector NOTIFY changed)
  // [{label, value, selected}], left to right.
  Q_PROPERTY(QVariantList zoomOptions READ zoomOptions NOTIFY changed)
  // The preview surface's size before rotation, and the box it is turned inside.
  Q_PROPERTY(int surfaceWidth READ surfaceWidth NOTIFY changed)
  Q_PROPERTY(int surfaceHeight READ surfaceHeight NOTIFY changed)
  Q_PROPERTY(int boxWidth READ boxWidth NOTIFY changed)
  Q_PROPERTY(int boxHeight READ boxHeight NOTIFY changed)

 public:
  enum class Mode { photo, video };

  static constexpr std::chrono::milliseconds kRecordTick{1000};
  static constexpr std::chrono::milliseconds kZoomBadgeTime{1400};
  static constexpr std::chrono::milliseconds kFocusMarkerTime{1600};
  static constexpr std::chrono::milliseconds kFlashTime{120};
  static constexpr int kNoticeMs = 4000;

  // With the process's native media service, real time and the desktop's file dialogs.
  explicit CameraViewModel(QObject* parent = nullptr);
  // `channel` and `clock` must outlive the model; `dialogs` too when given.
  CameraViewModel(NativeMediaChannel& channel, AudioClock& clock, FileDialogs* dialogs = nullptr,
                  QObject* parent = nullptr);
  ~CameraViewModel() override;

  QString initialCaption() const { return _initialCaption; }
  void setInitialCaption(const QString& caption);
  bool isOpen() const { return _open; }
  Mode mode() const { return _mode; }
  QString modeName() const;
  const std::optional<qint64>& textureId() const { return _textureId; }
  bool hasTexture() const { return _textureId.has_value(); }
  qint64 textureIdOrZero() const { return _textureId.value_or(0); }
  int previewWidth() const { return _previewWidth; }
  int previewHeight() const { return _previewHeight; }
  int sensorRotation() const { return _sensorRotation; }
  bool isFront() const { return _isFront; }
  bool hasFlash() const { return _hasFlash; }
  bool torchOn() const { return _torchOn; }
  bool isRecording() const { return _isRecording; }
  bool isBusy() const { return _isBusy; }
  bool isReady() const { return _isReady; }
  bool hasError() const { return _error.has_value(); }
  QString errorText() const { return _error.value_or(QString()); }
  double minZoom() const { return _minZoom; }
  double maxZoom() const { return _maxZoom; }
  double zoom() const { return _zoom; }
  bool hasMultiCamera() const { return _hasMultiCamera; }
  bool ultraWide() const { return _ultraWide; }
  bool showZoomBadge() const { return _showZoomBadge; }
  QString zoomBadgeText() const;
  bool hasFocusPoint() const { return _focusPoint.has_value(); }
  QPointF focusPointOrOrigin() const { return _focusPoint.value_or(QPointF()); }
  int recordSeconds() const { return _recordSeconds; }
  QString recordTimerText() const { return formatRecordTimer(_recordSeconds); }
  bool flashing() const { return _flashing; }
  bool showTorchButton() const { return _hasFlash && !_isFront; }
  bool showZoomSelector() const;
  QVariantList zoomOptions() const;
  int surfaceWidth() const { return _previewWidth > 0 ? _previewWidth : 1280; }
  int surfaceHeight() const { return _previewHeight > 0 ? _previewHeight : 720; }
  bool rotationSwapsBox() const { return _sensorRotation == 90 || _sensorRotation == 270; }
  int boxWidth() const { return rotationSwapsBox() ? surfaceHeight() : surfaceWidth(); }
  int boxHeight() const { return rotationSwapsBox() ? surfaceWidth() : surfaceHeight(); }
  // The scale at which the box covers an area of `width` × `height`, centred.
  Q_INVOKABLE double coverScale(double width, double height) const;

  // Opens the camera: watches the application's lifecycle and starts the camera.
  Q_INVOKABLE void openCamera();
  // Closes without a result (the close button, a back action, the page going away).
  Q_INVOKABLE void close();

  // The controls; each is ignored as its rules say (busy, recording, facing).
  Q_INVOKABLE void startCamera();
  Q_INVOKABLE void changeMode(const QString& mode);
  Q_INVOKABLE void switchFacing();
  Q_INVOKABLE void setZoom(double zoom);
  Q_INVOKABLE void beginPinch();
  Q_INVOKABLE void updatePinch(double scale, int pointCount);
  Q_INVOKABLE void toggleTorch();
  Q_INVOKABLE void tapToFocus(double x, double y, double width, double height);
  Q_INVOKABLE void shutterTapped();
  Q_INVOKABLE void shutterLongPressBegan();
  Q_INVOKABLE void shutterLongPressEnded();
  Q_INVOKABLE void pickFromGallery();

  // The page's answer to composeImageRequested / composeVideoRequested: a compose result, or
  // null when the user cancelled; `composeFailed` when the compose step raised an error.
  Q_INVOKABLE void composeFinished(int request, const QVariant& result);
  Q_INVOKABLE void composeFailed(int request, const QString& error);

  // The application's lifecycle changes, as the toolkit reports them.
  void lifecycleChanged(AppLifecycleState state);

  // The same operations, completing when their replies have been applied.
  QCoro::Task<void> startCameraTask();
  QCoro::Task<void> stopCameraTask();
  QCoro::Task<void> changeModeTask(Mode mode);
  QCoro::Task<void> switchFacingTask();
  QCoro::Task<void> setLensTask(QString lens);
  QCoro::Task<void> setZoomTask(double zoom);
  QCoro::Task<void> toggleTorchTask();
  QCoro::Task<void> tapToFocusTask(QPointF position, double width, double height);
  QCoro::Task<void> takePhotoTask();
  QCoro::Task<void> startVideoRecordingTask();
  QCoro::Task<void> stopVideoRecordingTask(bool discard = false);
  QCoro::Task<void> longPressTask();
  QCoro::Task<void> pickFromGalleryTask();

 Q_SIGNALS:
  void changed();
  // The camera is done: a CameraCapturedMedia, or null when it was closed without one. Emitted
  // once.
  void finished(const QVariant& media);
  // Asks the page to run the image or video compose screen and answer with composeFinished.
  void composeImageRequested(int request, const QByteArray& bytes, const QString& caption);
  void composeVideoRequested(int request, const QString& caption, const QString& name,
                             const QByteArray& bytes);
  // The focus marker was placed anew (its shrink animation restarts).
  void focusMarkerShown();
  // A failure to show at the bottom of the window for `durationMs`.
  void failureNotice(const QString& text, int durationMs);

 private:
  void _notify() {
    if (!_destroying) Q_EMIT changed();
  }
  bool _applyConfig(const QVariant& reply, bool frontByDefault);
  void _releaseLateCamera();
  void _finish(std::optional<CameraCapturedMedia> media);
  void _closeCamera();
  QCoro::Task<std::optional<ComposedMedia>> _compose(bool video, QString name, QByteArray bytes);
  void _startZoomBadge();
  void _showFocusMarker(QPointF point);
  void _notice(const QString& text);
  FileDialogs& _dialogs();

  NativeMediaChannel& _channel;
  AudioClock& _clock;
  FileDialogs* _dialogsOverride = nullptr;
  std::unique_ptr<FileDialogs> _quickDialogs;
  // Cleared first on destruction: a coroutine still waiting checks it before touching `this`.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

  QString _initialCaption;
  bool _open = false;
  bool _answered = false;
  Mode _mode = Mode::photo;
  std::optional<qint64> _textureId;
  int _previewWidth = 0;
  int _previewHeight = 0;
  int _sensorRotation = 0;
  bool _isFront = false;
  bool _hasFlash = false;
  bool _torchOn = false;
  bool _isRecording = false;
  bool _isBusy = false;
  bool _isReady = false;
  std::optional<QString> _error;
  double _minZoom = 1.0;
  double _maxZoom = 1.0;
  double _zoom = 1.0;
  double _zoomAtScaleStart = 1.0;
  bool _hasMultiCamera = false;
  bool _ultraWide = false;
  bool _showZoomBadge = false;
  std::unique_ptr<AudioClock::Ticker> _zoomBadgeTimer;
  std::optional<QPointF> _focusPoint;
  std::unique_ptr<AudioClock::Ticker> _focusTimer;
  std::unique_ptr<AudioClock::Ticker> _recordTimer;
  int _recordSeconds = 0;
  bool _flashing = false;
  std::unique_ptr<AudioClock::Ticker> _flashTimer;

  // A recording start is on its way: a second one is refused until it is answered.
  bool _startingVideo = false;
  // The shutter is held down in a long press.
  bool _shutterHeld = false;
  // The camera was stopped for the lifecycle; only such a camera starts again on resume.
  bool _cameraStopped = false;
  int _stopping = 0;
  bool _resumedWhileStopping = false;
  bool _lifecycleWatched = false;
  bool _destroying = false;

  int _lastRequest = 0;
  QHash<int, CameraComposeRequest*> _requests;
};

}  // namespace brindamel
