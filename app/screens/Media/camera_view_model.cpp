#include "screens/Media/camera_view_model.h"

#include "screens/Media/in_app_video_player_controller.h"
#include "utils/mp4_metadata.h"
#include "utils/video_helper.h"

#include <QCoro/QCoroSignal>
#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QFileInfo>
#include <QJSValue>
#include <QMetaProperty>
#include <QMimeDatabase>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

namespace brindamel {

namespace {

const QString kBack = QStringLiteral("back");
const QString kFront = QStringLiteral("front");
const QString kMainLens = QStringLiteral("main");
const QString kUltraWideLens = QStringLiteral("ultrawide");

// Below this zoom the ultra-wide lens takes over, where there is one.
constexpr double kUltraWideBelow = 0.95;

bool isNumber(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
      return std::isfinite(value.toDouble());
    default:
      return false;
  }
}

std::optional<double> numberIn(const QVariantMap& map, const QString& key) {
  const QVariant value = map.value(key);
  if (!isNumber(value)) return std::nullopt;
  return value.toDouble();
}

std::optional<bool> boolIn(const QVariantMap& map, const QString& key) {
  const QVariant value = map.value(key);
  if (value.typeId() != QMetaType::Bool) return std::nullopt;
  return value.toBool();
}

std::optional<QString> stringIn(const QVariantMap& map, const QString& key) {
  const QVariant value = map.value(key);
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString();
}

// A reply that is a map with string keys; none for null or anything else.
std::optional<QVariantMap> mapOf(const QVariant& reply) {
  if (!reply.isValid() || reply.isNull()) return std::nullopt;
  if (reply.typeId() != QMetaType::QVariantMap && reply.typeId() != QMetaType::QVariantHash) {
    return std::nullopt;
  }
  return reply.toMap();
}

QString textOf(const std::exception& error) {
  if (const auto* native = dynamic_cast<const NativeMediaError*>(&error)) return native->text();
  return QString::fromUtf8(error.what());
}

QString millisName(const QString& prefix, const QString& suffix) {
  return prefix + QString::number(QDateTime::currentMSecsSinceEpoch()) + suffix;
}

// A captured file's name from a reply, or the default when it gives none.
QString nameFrom(const QVariantMap& reply, const QString& prefix, const QString& suffix) {
  const std::optional<QString> name = stringIn(reply, QStringLiteral("name"));
  if (name && !name->isEmpty()) return *name;
  return millisName(prefix, suffix);
}

// Runs a channel call whose reply and errors are of no interest.
QCoro::Task<void> callIgnoringErrors(NativeMediaChannel* channel, QString method,
                                     QVariantMap arguments) {
  try {
    QCoro::Task<QVariant> call = channel->invoke(std::move(method), std::move(arguments));
    co_await call;
  } catch (...) {
  }
}

AudioClock& cameraClock() {
  static AudioClock* const clock = makeSteadyAudioClock().release();
  return *clock;
}

QVariant fieldOf(const QVariant& answer, const char* name) {
  if (answer.typeId() == QMetaType::QVariantMap || answer.typeId() == QMetaType::QVariantHash) {
    return answer.toMap().value(QString::fromLatin1(name));
  }
  if (QObject* object = answer.value<QObject*>()) return object->property(name);
  const QMetaObject* gadget = answer.metaType().metaObject();
  if (gadget && (answer.metaType().flags() & QMetaType::IsGadget)) {
    const int index = gadget->indexOfProperty(name);
    if (index >= 0) return gadget->property(index).readOnGadget(answer.constData());
  }
  return {};
}

}  // namespace

std::optional<ComposedMedia> composedMediaFrom(const QVariant& answer) {
  QVariant value = answer;
  // A JavaScript object arrives wrapped.
  if (value.metaType() == QMetaType::fromType<QJSValue>()) value = value.value<QJSValue>().toVariant();
  if (!value.isValid() || value.isNull()) return std::nullopt;
  const QVariant bytes = fieldOf(value, "bytes");
  if (!bytes.isValid()) return std::nullopt;
  ComposedMedia media;
  media.bytes = bytes.toByteArray();
  media.caption = fieldOf(value, "caption").toString().trimmed();
  media.viewOnce = fieldOf(value, "viewOnce").toBool();
  const QVariant duration = fieldOf(value, "durationSeconds");
  if (isNumber(duration)) media.durationSeconds = static_cast<qint64>(duration.toDouble());
  return media;
}

QString formatRecordTimer(qint64 seconds) {
  const qint64 whole = std::max<qint64>(0, seconds);
  return QStringLiteral("%1:%2")
      .arg(whole / 60, 2, 10, QLatin1Char('0'))
      .arg(whole % 60, 2, 10, QLatin1Char('0'));
}

CameraViewModel::CameraViewModel(QObject* parent)
    : CameraViewModel(nativeMediaChannel(), cameraClock(), nullptr, parent) {}

CameraViewModel::CameraViewModel(NativeMediaChannel& channel, AudioClock& clock,
                                 FileDialogs* dialogs, QObject* parent)
    : QObject(parent), _channel(channel), _clock(clock), _dialogsOverride(dialogs) {}

CameraViewModel::~CameraViewModel() {
  _destroying = true;
  // The page went away without closing first: the camera still has to be let go.
  if (_open) _closeCamera();
  *_alive = false;
  // Waits for compose screens end here; their coroutines see the flag and stop.
  const auto pending = _requests.values();
  _requests.clear();
  for (CameraComposeRequest* request : pending) Q_EMIT request->answered();
}

void CameraViewModel::setInitialCaption(const QString& caption) {
  if (_initialCaption == caption) return;
  _initialCaption = caption;
  _notify();
}

QString CameraViewModel::modeName() const {
  return _mode == Mode::video ? QStringLiteral("video") : QStringLiteral("photo");
}

QString CameraViewModel::zoomBadgeText() const {
  return QString::number(_zoom, 'f', 1) + QLatin1Char('x');
}

bool CameraViewModel::showZoomSelector() const {
  return !_isFront && (_hasMultiCamera || _maxZoom > 1.2);
}

QVariantList CameraViewModel::zoomOptions() const {
  QVariantList options;
  auto add = [&](const QString& label, double value, bool selected) {
    options.append(QVariantMap{{QStringLiteral("label"), label},
                               {QStringLiteral("value"), value},
                               {QStringLiteral("selected"), selected}});
  };
  auto closeTo = [&](double value) { return !_ultraWide && std::abs(_zoom - value) < 0.2; };
  if (_hasMultiCamera) add(QStringLiteral("0.5x"), 0.5, _ultraWide);
  add(QStringLiteral("1x"), 1.0, closeTo(1.0));
  if (_maxZoom >= 2) add(QStringLiteral("2x"), 2.0, closeTo(2.0));
  if (_maxZoom >= 4) add(QStringLiteral("4x"), 4.0, closeTo(4.0));
  return options;
}

double CameraViewModel::coverScale(double width, double height) const {
  if (width <= 0 || height <= 0) return 1.0;
  return std::max(width / boxWidth(), height / boxHeight());
}

// ---- opening and closing ----

void CameraViewModel::openCamera() {
  if (_open || _answered) return;
  _open = true;
  if (!_lifecycleWatched) {
    _lifecycleWatched = true;
    watchAppLifecycle(this, [this](AppLifecycleState state) { lifecycleChanged(state); });
  }
  _notify();
  startCamera();
}

void CameraViewModel::close() { _finish(std::nullopt); }

void CameraViewModel::_finish(std::optional<CameraCapturedMedia> media) {
  if (_answered) return;
  _answered = true;
  if (_open) _closeCamera();
  Q_EMIT finished(media ? QVariant::fromValue(*media) : QVariant());
}

void CameraViewModel::_closeCamera() {
  _open = false;
  if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    QObject::disconnect(application, &QGuiApplication::applicationStateChanged, this, nullptr);
  }
  _recordTimer.reset();
  _zoomBadgeTimer.reset();
  _focusTimer.reset();
  _flashTimer.reset();
  // Not waited for: the page is already on its way out.
  QCoro::Task<void> stopping = stopCameraTask();
  _notify();
}

void CameraViewModel::lifecycleChanged(AppLifecycleState state) {
  if (!_open) return;
  switch (state) {
    case AppLifecycleState::resumed:
      // Another window taking the focus is no reason to drop the camera, so only a camera the
      // lifecycle stopped starts again.
      if (!_cameraStopped) return;
      if (_stopping > 0) {
        _resumedWhileStopping = true;
        return;
      }
      startCamera();
      return;
    case AppLifecycleState::hidden:
    case AppLifecycleState::paused: {
      _resumedWhileStopping = false;
      QCoro::Task<void> stopping = stopCameraTask();
      return;
    }
    case AppLifecycleState::inactive:
    case AppLifecycleState::detached:
      return;
  }
}

// ---- starting and stopping ----

void CameraViewModel::startCamera() { QCoro::Task<void> running = startCameraTask(); }

QCoro::Task<void> CameraViewModel::startCameraTask() {
  if (!_open) co_return;
  const std::shared_ptr<bool> alive = _alive;
  _cameraStopped = false;
  _isBusy = true;
  _error.reset();
  _notify();
  QVariant reply;
  try {
    QCoro::Task<QVariant> starting = _channel.invoke(
        QStringLiteral("cameraStart"),
        {{QStringLiteral("facing"), kBack}, {QStringLiteral("mode"), modeName()}});
    reply = co_await starting;
  } catch (const std::exception& error) {
    if (!*alive) co_return;
    _isBusy = false;
    _error = QStringLiteral("Permissão ou erro de câmera: ") + textOf(error);
    _notify();
    co_return;
  }
  if (!*alive) co_return;
  if (!_applyConfig(reply, /*frontByDefault=*/false)) {
    _isBusy = false;
    _error = QStringLiteral("Falha ao iniciar a câmera nativa.");
    _notify();
  }
}

bool CameraViewModel::_applyConfig(const QVariant& reply, bool frontByDefault) {
  const std::optional<QVariantMap> config = mapOf(reply);
  if (!config) return false;
  if (!_open) {
    // The camera came up after the page closed (its stop went out first): let it go again.
    _releaseLateCamera();
    _isBusy = false;
    return true;
  }
  const QVariantMap& c = *config;
  const std::optional<double> texture = numberIn(c, QStringLiteral("textureId"));
  _textureId = texture ? std::optional<qint64>(static_cast<qint64>(*texture)) : std::nullopt;
  _previewWidth = static_cast<int>(numberIn(c, QStringLiteral("width")).value_or(1280));
  _previewHeight = static_cast<int>(numberIn(c, QStringLiteral("height")).value_or(720));
  _sensorRotation = static_cast<int>(numberIn(c, QStringLiteral("sensorRotation")).value_or(0));
  const std::optional<QString> facing = stringIn(c, QStringLiteral("facing"));
  _isFront = facing ? *facing == kFront : frontByDefault;
  _hasFlash = boolIn(c, QStringLiteral("hasFlash")).value_or(false);
  _minZoom = numberIn(c, QStringLiteral("minZoom")).value_or(1.0);
  _maxZoom = std::max(_minZoom, numberIn(c, QStringLiteral("maxZoom")).value_or(1.0));
  _zoom = std::clamp(numberIn(c, QStringLiteral("currentZoom")).value_or(1.0), _minZoom, _maxZoom);
  _hasMultiCamera =
      boolIn(c, QStringLiteral("hasMultiCamera")).value_or(_minZoom < kUltraWideBelow);
  _ultraWide = stringIn(c, QStringLiteral("activeLens")).value_or(kMainLens) == kUltraWideLens;
  _torchOn = false;
  _isReady = true;
  _isBusy = false;
  _notify();
  return true;
}

void CameraViewModel::_releaseLateCamera() {
  QCoro::Task<void> releasing = callIgnoringErrors(&_channel, QStringLiteral("cameraStop"), {});
}

QCoro::Task<void> CameraViewModel::stopCameraTask() {
  const std::shared_ptr<bool> alive = _alive;
  NativeMediaChannel* const channel = &_channel;  // outlives this model
  _cameraStopped = true;
  ++_stopping;
  if (_isRecording) {
    co_await stopVideoRecordingTask(/*discard=*/true);
  }
  co_await callIgnoringErrors(channel, QStringLiteral("cameraStop"), QVariantMap());
  if (!*alive) co_return;
  --_stopping;
  if (_open) {
    _isReady = false;
    _textureId.reset();
    _notify();
    if (_stopping == 0 && _resumedWhileStopping) {
      _resumedWhileStopping = false;
      startCamera();
    }
  }
}

// ---- mode, facing, lens, zoom ----

void CameraViewModel::changeMode(const QString& mode) {
  const Mode wanted = mode == u"video" ? Mode::video : Mode::photo;
  QCoro::Task<void> running = changeModeTask(wanted);
}

QCoro::Task<void> CameraViewModel::changeModeTask(Mode mode) {
  if (_isRecording || _mode == mode) co_return;
  _mode = mode;
  _notify();
  QVariantMap arguments{{QStringLiteral("mode"), modeName()}};
  co_await callIgnoringErrors(&_channel, QStringLiteral("cameraSetMode"), std::move(arguments));
}

void CameraViewModel::switchFacing() { QCoro::Task<void> running = switchFacingTask(); }

QCoro::Task<void> CameraViewModel::switchFacingTask() {
  if (_isBusy || _isRecording) co_return;
  const std::shared_ptr<bool> alive = _alive;
  const bool wasFront = _isFront;
  _isBusy = true;
  _notify();
  QVariant reply;
  try {
    QCoro::Task<QVariant> switching = _channel.invoke(QStringLiteral("cameraSwitchFacing"),
                                                      {{QStringLiteral("mode"), modeName()}});
    reply = co_await switching;
  } catch (...) {
    reply = QVariant();
  }
  if (!*alive) co_return;
  if (!_applyConfig(reply, /*frontByDefault=*/!wasFront)) {
    _isBusy = false;
    _notify();
  }
}

QCoro::Task<void> CameraViewModel::setLensTask(QString lens) {
  const std::shared_ptr<bool> alive = _alive;
  _isBusy = true;
  _notify();
  QVariant reply;
  try {
    QCoro::Task<QVariant> choosing =
        _channel.invoke(QStringLiteral("cameraSetLens"), {{QStringLiteral("lens"), lens}});
    reply = co_await choosing;
  } catch (...) {
    reply = QVariant();
  }
  if (!*alive) co_return;
  if (!_applyConfig(reply, /*frontByDefault=*/false)) {
    _isBusy = false;
    _notify();
  }
}

void CameraViewModel::setZoom(double zoom) { QCoro::Task<void> running = setZoomTask(zoom); }

QCoro::Task<void> CameraViewModel::setZoomTask(double zoom) {
  if (!std::isfinite(zoom)) co_return;
  const std::shared_ptr<bool> alive = _alive;
  if (zoom < kUltraWideBelow && _hasMultiCamera) {
    if (!_ultraWide) co_await setLensTask(kUltraWideLens);
    co_return;
  }
  if (_ultraWide) {
    co_await setLensTask(kMainLens);
    if (!*alive) co_return;
  }
  const double clamped = std::clamp(zoom, _minZoom, _maxZoom);
  _zoom = clamped;
  _startZoomBadge();
  _notify();
  QVariant reply;
  try {
    QCoro::Task<QVariant> zooming =
        _channel.invoke(QStringLiteral("cameraSetZoom"), {{QStringLiteral("ratio"), clamped}});
    reply = co_await zooming;
  } catch (...) {
    co_return;
  }
  if (!*alive || !_open || !isNumber(reply)) co_return;
  _zoom = std::clamp(reply.toDouble(), _minZoom, _maxZoom);
  _notify();
}

void CameraViewModel::_startZoomBadge() {
  _showZoomBadge = true;
  _zoomBadgeTimer = _clock.every(kZoomBadgeTime, [this] {
    _zoomBadgeTimer.reset();
    if (!_open) return;
    _showZoomBadge = false;
    _notify();
  });
}

void CameraViewModel::beginPinch() { _zoomAtScaleStart = _zoom; }

void CameraViewModel::updatePinch(double scale, int pointCount) {
  if (pointCount < 2) return;
  setZoom(_zoomAtScaleStart * scale);
}

// ---- torch and focus ----

void CameraViewModel::toggleTorch() { QCoro::Task<void> running = toggleTorchTask(); }

QCoro::Task<void> CameraViewModel::toggleTorchTask() {
  if (_isBusy || _isFront) co_return;
  const std::shared_ptr<bool> alive = _alive;
  QVariant reply;
  try {
    QCoro::Task<QVariant> lighting = _channel.invoke(QStringLiteral("cameraSetTorch"),
                                                     {{QStringLiteral("enabled"), !_torchOn}});
    reply = co_await lighting;
  } catch (...) {
    co_return;
  }
  if (!*alive || !_open) co_return;
  _torchOn = reply.typeId() == QMetaType::Bool && reply.toBool();
  _notify();
}

void CameraViewModel::tapToFocus(double x, double y, double width, double height) {
  QCoro::Task<void> running = tapToFocusTask(QPointF(x, y), width, height);
}

QCoro::Task<void> CameraViewModel::tapToFocusTask(QPointF position, double width, double height) {
  if (_isBusy || !(width > 0) || !(height > 0)) co_return;
  const double x = std::clamp(position.x() / width, 0.0, 1.0);
  const double y = std::clamp(position.y() / height, 0.0, 1.0);
  _showFocusMarker(position);
  QVariantMap arguments{{QStringLiteral("x"), x}, {QStringLiteral("y"), y}};
  co_await callIgnoringErrors(&_channel, QStringLiteral("cameraTapToFocus"), std::move(arguments));
}

void CameraViewModel::_showFocusMarker(QPointF point) {
  _focusPoint = point;
  _focusTimer = _clock.every(kFocusMarkerTime, [this] {
    _focusTimer.reset();
    if (!_open) return;
    _focusPoint.reset();
    _notify();
  });
  _notify();
  if (!_destroying) Q_EMIT focusMarkerShown();
}

// ---- capture ----

void CameraViewModel::shutterTapped() {
  if (_mode == Mode::photo) {
    QCoro::Task<void> running = takePhotoTask();
  } else if (_isRecording) {
    QCoro::Task<void> running = stopVideoRecordingTask();
  } else {
    QCoro::Task<void> running = startVideoRecordingTask();
  }
}

void CameraViewModel::shutterLongPressBegan() { QCoro::Task<void> running = longPressTask(); }

QCoro::Task<void> CameraViewModel::longPressTask() {
  if (_mode != Mode::photo || _isRecording) co_return;
  const std::shared_ptr<bool> alive = _alive;
  _shutterHeld = true;
  co_await changeModeTask(Mode::video);
  if (!*alive) co_return;
  co_await startVideoRecordingTask();
  if (!*alive) co_return;
  // Let go before the recording had started: it ends now instead of running on unnoticed.
  if (!_shutterHeld && _isRecording) co_await stopVideoRecordingTask();
}

void CameraViewModel::shutterLongPressEnded() {
  _shutterHeld = false;
  if (_isRecording) {
    QCoro::Task<void> running = stopVideoRecordingTask();
  }
}

QCoro::Task<void> CameraViewModel::takePhotoTask() {
  if (_isBusy || _isRecording) co_return;
  const std::shared_ptr<bool> alive = _alive;
  _isBusy = true;
  _flashing = true;
  _flashTimer = _clock.every(kFlashTime, [this] {
    _flashTimer.reset();
    if (!_open) return;
    _flashing = false;
    _notify();
  });
  _notify();
  try {
    QCoro::Task<QVariant> taking = _channel.invoke(QStringLiteral("cameraTakePhoto"), {});
    const QVariant reply = co_await taking;
    if (!*alive) co_return;
    const std::optional<QVariantMap> photo = mapOf(reply);
    const QByteArray bytes = photo ? photo->value(QStringLiteral("bytes")).toByteArray() : QByteArray();
    if (!photo || !_open || bytes.isEmpty()) {
      _isBusy = false;
      _notify();
      co_return;
    }
    const QString name = nameFrom(*photo, QStringLiteral("foto_"), QStringLiteral(".jpg"));
    const std::optional<ComposedMedia> result = co_await _compose(/*video=*/false, name, bytes);
    if (!*alive) co_return;
    if (result && _open) {
      _finish(CameraCapturedMedia{QStringLiteral("image"), name, result->bytes, result->caption,
                                  result->viewOnce, std::nullopt});
      co_return;
    }
    _isBusy = false;
    _notify();
  } catch (const std::exception& error) {
    if (!*alive) co_return;
    _isBusy = false;
    _notify();
    _notice(QStringLiteral("Falha ao capturar foto: ") + textOf(error));
  }
}

QCoro::Task<void> CameraViewModel::startVideoRecordingTask() {
  if (_isBusy || _isRecording || _startingVideo) co_return;
  const std::shared_ptr<bool> alive = _alive;
  _startingVideo = true;
  try {
    QCoro::Task<QVariant> starting = _channel.invoke(QStringLiteral("cameraStartVideo"), {});
    co_await starting;
  } catch (const std::exception& error) {
    if (!*alive) co_return;
    _startingVideo = false;
    _notice(QStringLiteral("Falha ao iniciar vídeo: ") + textOf(error));
    co_return;
  }
  if (!*alive) co_return;
  _startingVideo = false;
  if (!_open) {
    // Closed while the recording was starting: its stop already went out before it.
    QCoro::Task<void> dropping =
        callIgnoringErrors(&_channel, QStringLiteral("cameraStopVideo"), {});
    _releaseLateCamera();
    co_return;
  }
  _isRecording = true;
  _recordSeconds = 0;
  _recordTimer = _clock.every(kRecordTick, [this] {
    if (!_open) return;
    ++_recordSeconds;
    _notify();
  });
  _notify();
}

QCoro::Task<void> CameraViewModel::stopVideoRecordingTask(bool discard) {
  if (!_isRecording) co_return;
  const std::shared_ptr<bool> alive = _alive;
  _recordTimer.reset();
  _isRecording = false;
  _isBusy = true;
  _notify();
  try {
    QCoro::Task<QVariant> stopping = _channel.invoke(QStringLiteral("cameraStopVideo"), {});
    const QVariant reply = co_await stopping;
    if (!*alive) co_return;
    const std::optional<QVariantMap> video = mapOf(reply);
    const QByteArray recorded =
        video ? video->value(QStringLiteral("bytes")).toByteArray() : QByteArray();
    if (discard || !video || !_open || recorded.isEmpty()) {
      _isBusy = false;
      _notify();
      co_return;
    }
    const QString name = nameFrom(*video, QStringLiteral("video_"), QStringLiteral(".mp4"));
    const QByteArray bytes = stripMp4Metadata(recorded);
    const std::optional<ComposedMedia> result = co_await _compose(/*video=*/true, name, bytes);
    if (!*alive) co_return;
    if (result && _open) {
      _finish(CameraCapturedMedia{QStringLiteral("video"), name, result->bytes, result->caption,
                                  result->viewOnce,
                                  result->durationSeconds.value_or(_recordSeconds)});
      co_return;
    }
    _isBusy = false;
    _notify();
  } catch (const std::exception& error) {
    if (!*alive) co_return;
    _isBusy = false;
    _notify();
    if (_open) _notice(QStringLiteral("Falha ao salvar vídeo: ") + textOf(error));
  }
}

// ---- gallery ----

void CameraViewModel::pickFromGallery() { QCoro::Task<void> running = pickFromGalleryTask(); }

FileDialogs& CameraViewModel::_dialogs() {
  if (_dialogsOverride) return *_dialogsOverride;
  if (!_quickDialogs) {
    auto* item = qobject_cast<QQuickItem*>(parent());
    _quickDialogs = std::make_unique<QuickFileDialogs>(qmlEngine(this), item ? item->window() : nullptr);
  }
  return *_quickDialogs;
}

QCoro::Task<void> CameraViewModel::pickFromGalleryTask() {
  if (_isBusy || _isRecording) co_return;
  const std::shared_ptr<bool> alive = _alive;
  try {
    QCoro::Task<std::optional<QString>> choosing = _dialogs().openFile(QStringLiteral("Galeria"));
    const std::optional<QString> path = co_await choosing;
    if (!*alive || !path || !_open) co_return;
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly)) {
      throw std::runtime_error("não foi possível ler o arquivo.");
    }
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty() || !_open) co_return;
    const QString trimmed = QFileInfo(*path).fileName().trimmed();
    const QString name = trimmed.isEmpty() ? millisName(QStringLiteral("midia_"), QString()) : trimmed;
    const QString type = QMimeDatabase().mimeTypeForFile(*path).name();
    const bool video = type.startsWith(u"video/") || VideoHelper::isVideoData(name, bytes);
    if (video) {
      const std::optional<ComposedMedia> result =
          co_await _compose(/*video=*/true, name, stripMp4Metadata(bytes));
      if (!*alive || !result || !_open) co_return;
      _finish(CameraCapturedMedia{QStringLiteral("video"), name, result->bytes, result->caption,
                                  result->viewOnce, result->durationSeconds});
      co_return;
    }
    const std::optional<ComposedMedia> result = co_await _compose(/*video=*/false, name, bytes);
    if (!*alive || !result || !_open) co_return;
    _finish(CameraCapturedMedia{QStringLiteral("image"), name, result->bytes, result->caption,
                                result->viewOnce, std::nullopt});
  } catch (const std::exception& error) {
    if (!*alive || !_open) co_return;
    _notice(QStringLiteral("Erro ao abrir galeria: ") + textOf(error));
  }
}

// ---- compose screens ----

QCoro::Task<std::optional<ComposedMedia>> CameraViewModel::_compose(bool video, QString name,
                                                                    QByteArray bytes) {
  const std::shared_ptr<bool> alive = _alive;
  CameraComposeRequest request;
  const int id = ++_lastRequest;
  _requests.insert(id, &request);
  if (video) {
    Q_EMIT composeVideoRequested(id, _initialCaption, name, bytes);
  } else {
    Q_EMIT composeImageRequested(id, bytes, _initialCaption);
  }
  // The page may have answered at once, during the signal.
  if (*alive && _requests.contains(id)) co_await qCoro(&request, &CameraComposeRequest::answered);
  if (!*alive) co_return std::nullopt;
  _requests.remove(id);
  if (request.failed) throw std::runtime_error(request.error.toStdString());
  co_return request.result;
}

void CameraViewModel::composeFinished(int request, const QVariant& result) {
  CameraComposeRequest* waiting = _requests.take(request);
  if (!waiting) return;
  waiting->result = composedMediaFrom(result);
  Q_EMIT waiting->answered();
}

void CameraViewModel::composeFailed(int request, const QString& error) {
  CameraComposeRequest* waiting = _requests.take(request);
  if (!waiting) return;
  waiting->failed = true;
  waiting->error = error;
  Q_EMIT waiting->answered();
}

void CameraViewModel::_notice(const QString& text) { Q_EMIT failureNotice(text, kNoticeMs); }

}  // namespace brindamel
