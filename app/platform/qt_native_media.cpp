/*
 * Plays videos from memory and drives one camera for preview, photos and recordings, all through
 * Qt Multimedia. Calls enter at invoke, which waits for the media engine and then picks the
 * operation by name. Players are kept by id and at most one camera is active; both put their
 * picture in the texture registry, and the caller gets the texture's id. Slow operations are
 * coroutines that sleep in short steps and look their player or camera up again after each sleep,
 * since another call may have removed it meanwhile. Failures leave as NativeMediaError with a
 * Portuguese text.
 */
#include "platform/qt_native_media.h"

#include "platform/media_engine.h"
#include "platform/texture_registry.h"

#include <QAudioDevice>
#include <QAudioInput>
#include <QAudioOutput>
#include <QBuffer>
#include <QCamera>
#include <QCameraDevice>
#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QImageCapture>
#include <QImageWriter>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaMetaData>
#include <QMediaPlayer>
#include <QMediaRecorder>
#include <QPointer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QVideoSink>

#include <algorithm>
#include <chrono>
#include <memory>

namespace brindamel {

using namespace std::chrono_literals;

namespace {

// Steps of the waits below: short, since "videoCreate" to the first frame is on the user's path.
constexpr auto kPollStep = 5ms;
// One limit for several waits: opening a video or a camera, taking a photo, and starting or ending
// a recording.
constexpr auto kOpenTimeout = 15s;
// How long a loaded video may take to show its first picture before its size is taken from its
// metadata instead.
constexpr auto kFirstFrameTimeout = 2s;
// How long quitting waits for the opens under way to return; each needs one more poll step.
constexpr auto kFinishOpensLimit = 5s;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Inside a coroutine the exception is kept in the task and reaches whoever awaits it. Being
// noreturn, it lets callers go on to use what they have just checked.
[[noreturn]] void fail(const QString& message) { throw NativeMediaError(message); }

}  // namespace

// One open video. The bytes are held in the buffer for as long as the player reads from it, and
// both outputs are attached before the source, so the first picture already has a sink to go to.
struct QtNativeMedia::Player {
  Player(const QByteArray& bytes, bool loop) {
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    player.setAudioOutput(&audio);
    player.setVideoOutput(&sink);
    player.setLoops(loop ? QMediaPlayer::Infinite : QMediaPlayer::Once);
    textureId = TextureRegistry::instance().add(&sink);
    // Nothing is fetched from this URL: the data comes from the buffer, and the name only helps
    // the player tell the kind of media.
    player.setSourceDevice(&buffer, QUrl(QStringLiteral("memory:video.mp4")));
  }
  ~Player() {
    // Playback stops before the registry lets the texture go. The sink itself still exists at that
    // point, as members are destroyed after this body.
    player.stop();
    TextureRegistry::instance().remove(textureId);
  }

  // Declared in the order they may be destroyed in reverse: the player last uses the others.
  QBuffer buffer;
  QVideoSink sink;
  QAudioOutput audio;
  QMediaPlayer player;
  qint64 textureId = 0;
  // False until _videoCreate has finished with the player. Until then _player refuses it, and
  // finishOpens takes it for an unfinished open.
  bool ready = false;
};

// One opened camera with everything its capture session connects. The session is declared after
// the devices and outputs it points to, so it is destroyed before them.
struct QtNativeMedia::Camera {
  explicit Camera(const QCameraDevice& device) : camera(device) {
    session.setCamera(&camera);
    session.setImageCapture(&imageCapture);
    session.setRecorder(&recorder);
    session.setVideoSink(&sink);
    const QAudioDevice defaultMicrophone = QMediaDevices::defaultAudioInput();
    // A computer without a microphone can still open its camera; the session then simply has no
    // audio input.
    if (!defaultMicrophone.isNull()) {
      microphone = std::make_unique<QAudioInput>(defaultMicrophone);
      session.setAudioInput(microphone.get());
    }
    textureId = TextureRegistry::instance().add(&sink);
  }
  ~Camera() {
    if (recorder.recorderState() != QMediaRecorder::StoppedState) recorder.stop();
    camera.stop();
    TextureRegistry::instance().remove(textureId);
  }

  QVideoSink sink;
  QCamera camera;
  std::unique_ptr<QAudioInput> microphone;
  QImageCapture imageCapture;
  QMediaRecorder recorder;
  QMediaCaptureSession session;
  qint64 textureId = 0;
  // The number of the opening that made this camera. A wait started under number 3 that finds
  // camera 4 after a sleep knows its own camera is gone and fails.
  quint64 generation = 0;
  // The recording is written here, read back and deleted with the folder (owner-only, 0700).
  std::unique_ptr<QTemporaryDir> recordingFolder;
};

namespace {

// The picture's size as the video track states it, else as the pictures shown so far have it.
QSize pictureSize(const QMediaPlayer& player, const QVideoSink& sink) {
  const QList<QMediaMetaData> tracks = player.videoTracks();
  // The index is negative when no video track is active, hence the check on both ends before it is
  // used.
  const int active = player.activeVideoTrack();
  if (active >= 0 && active < tracks.size()) {
    const QSize size = tracks[active].value(QMediaMetaData::Resolution).toSize();
    if (size.isValid()) return size;
  }
  const QSize size = player.metaData().value(QMediaMetaData::Resolution).toSize();
  if (size.isValid()) return size;
  return sink.videoSize();
}

}  // namespace

QtNativeMedia::QtNativeMedia(QObject* parent) : QObject(parent) {
  // Without an application object there is no quit to wait for. The connection ends with this
  // object, so finishOpens is not called on a destroyed one.
  if (QCoreApplication::instance()) {
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &QtNativeMedia::finishOpens);
  }
}

// Defined here, after Player and Camera, so that the members owning them are destroyed where both
// types are complete.
QtNativeMedia::~QtNativeMedia() = default;

// The arguments are taken by value because the coroutine may be suspended before it reads them,
// when the caller's own copies could be gone.
QCoro::Task<QVariant> QtNativeMedia::invoke(QString method, QVariantMap arguments) {
  // The first player or camera would start the media engine on this thread; its start, once
  // ended, lets every later call through without waiting.
  const QPointer<QtNativeMedia> alive(this);
  QCoro::Task<bool> engine = MediaEngine::ready();
  (void)co_await engine;
  // Must come before any use of a member: the object may have been destroyed during the wait.
  if (!alive) fail(text("O serviço de mídia foi encerrado."));

  // Each task is made before it is awaited: this compiler destroys a temporary argument inside a
  // co_await expression twice.
  if (method == u"videoCreate") {
    QCoro::Task<QVariant> creating = _videoCreate(std::move(arguments));
    co_return co_await creating;
  }
  if (method == u"videoPlay") {
    _player(arguments).player.play();
    co_return QVariant();
  }
  if (method == u"videoPause") {
    _player(arguments).player.pause();
    co_return QVariant();
  }
  if (method == u"videoSeek") {
    Player& player = _player(arguments);
    const qint64 duration = player.player.duration();
    qint64 position = arguments.value(QStringLiteral("positionMs")).toLongLong();
    // The upper bound is kept at zero or more, since clamp needs ordered bounds. In a video of
    // 8000 ms, 9500 becomes 8000 and -20 becomes 0; with a duration of 0 every seek goes to the
    // start.
    position = std::clamp<qint64>(position, 0, std::max<qint64>(duration, 0));
    player.player.setPosition(position);
    co_return QVariant();
  }
  if (method == u"videoStatus") co_return _videoStatus(arguments);
  if (method == u"videoDispose") {
    // Disposing twice, or a player already gone, is no error: the caller only lets go.
    _players.erase(arguments.value(QStringLiteral("id")).toString());
    co_return QVariant();
  }

  // The mode only changes what the screen offers: the session records photos and videos alike.
  if (method == u"cameraStart") {
    QCoro::Task<QVariant> starting = _cameraStart(arguments.value(QStringLiteral("facing")).toString());
    co_return co_await starting;
  }
  if (method == u"cameraStop") {
    _cameraStop();
    co_return QVariant();
  }
  if (method == u"cameraSetMode") {
    // Only the name is checked; nothing is stored, and no camera needs to be open.
    const QString mode = arguments.value(QStringLiteral("mode")).toString();
    if (mode != u"photo" && mode != u"video") fail(text("Modo de câmera inválido."));
    co_return QVariant();
  }
  if (method == u"cameraSwitchFacing") co_return co_await _cameraSwitchFacing();
  if (method == u"cameraSetLens") {
    QCoro::Task<QVariant> choosing = _cameraSetLens(arguments.value(QStringLiteral("lens")).toString());
    co_return co_await choosing;
  }
  if (method == u"cameraSetZoom") {
    co_return _cameraSetZoom(arguments.value(QStringLiteral("ratio"), 1.0).toDouble());
  }
  if (method == u"cameraSetTorch") {
    co_return _cameraSetTorch(arguments.value(QStringLiteral("enabled")).toBool());
  }
  if (method == u"cameraTapToFocus") {
    _cameraTapToFocus(arguments.value(QStringLiteral("x")).toDouble(),
                      arguments.value(QStringLiteral("y")).toDouble());
    co_return QVariant();
  }
  if (method == u"cameraTakePhoto") co_return co_await _cameraTakePhoto();
  if (method == u"cameraStartVideo") co_return co_await _cameraStartVideo();
  if (method == u"cameraStopVideo") co_return co_await _cameraStopVideo();
  fail(text("Método de mídia desconhecido: ") + method);
}

// --- Video player ---

QCoro::Task<QVariant> QtNativeMedia::_videoCreate(QVariantMap arguments) {
  // Makes the player first and then polls it until it has loaded and its size is known, or until
  // it fails or runs out of time. The player is in the map during the wait, so videoDispose can
  // end an open under way.
  const QByteArray bytes = arguments.value(QStringLiteral("bytes")).toByteArray();
  if (bytes.isEmpty()) fail(text("O vídeo está vazio."));
  const bool loop = arguments.value(QStringLiteral("loop")).toBool();
  // Numbers only go up ("video-1", "video-2"), so a late call with the id of a discarded player
  // cannot reach a newer one.
  const QString id = QStringLiteral("video-%1").arg(++_lastPlayerNumber);
  _players[id] = std::make_unique<Player>(bytes, loop);

  const QPointer<QtNativeMedia> alive(this);
  ++_opening;
  // Counts this open as finished on every way out, exceptions included. It holds the guarded
  // pointer rather than this, because the object may be gone by then.
  const auto opened = qScopeGuard([alive] {
    if (alive) --alive->_opening;
  });
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> loadedAt;
  for (;;) {
    // Sleeping gives the thread back to the event loop, which the player needs in order to make
    // progress.
    co_await QCoro::sleepFor(kPollStep);
    if (!alive) fail(text("O serviço de mídia foi encerrado."));
    // Found again by id on each pass: a reference kept across the sleep would dangle if the player
    // was erased meanwhile.
    const auto found = _players.find(id);
    if (found == _players.end()) fail(text("O vídeo foi descartado."));
    Player& player = *found->second;
    const auto status = player.player.mediaStatus();
    if (status == QMediaPlayer::InvalidMedia || player.player.error() != QMediaPlayer::NoError) {
      // A failed open leaves no entry behind, as the caller never receives an id with which to
      // dispose of it.
      _players.erase(found);
      fail(text("Não foi possível abrir este vídeo."));
    }
    const auto now = std::chrono::steady_clock::now();
    // Any status other than these two means that loading has ended, even if playback has not
    // begun. The time is noted once, so the wait for a picture is measured from the first such
    // pass.
    if (status != QMediaPlayer::NoMedia && status != QMediaPlayer::LoadingMedia) {
      if (!loadedAt) loadedAt = now;
      // The size comes from the video track, else with the first picture; a video without
      // pictures has none to wait for.
      if (!player.player.hasVideo() || pictureSize(player.player, player.sink).isValid() ||
          now - *loadedAt > kFirstFrameTimeout) {
        break;
      }
    }
    // The overall limit also covers the wait for a picture: a video loaded after 14 s without a
    // known size fails at 15 s, before its two seconds are over.
    if (now - started > kOpenTimeout) {
      _players.erase(found);
      fail(text("O vídeo demorou demais para abrir."));
    }
  }

  Player& player = *_players.at(id);
  // From here on the other video calls accept the id, and finishOpens leaves the player alone.
  player.ready = true;
  const QSize size = pictureSize(player.player, player.sink);
  // A size that is still unknown has sides of -1, which go out as 0.
  QVariantMap reply{
      {QStringLiteral("id"), id},
      {QStringLiteral("textureId"), player.textureId},
      {QStringLiteral("width"), double(std::max(size.width(), 0))},
      {QStringLiteral("height"), double(std::max(size.height(), 0))},
      {QStringLiteral("durationMs"), player.player.duration()},
  };
  co_return reply;
}

// Lets suspended opens end while the application still exists. They resume from timers, so events
// must be processed here; each then misses its player, throws, and lowers the count through its
// guard.
void QtNativeMedia::finishOpens() {
  // A player not ready yet belongs to an open under way: without it, that open's next poll fails.
  std::erase_if(_players, [](const auto& entry) { return !entry.second->ready; });
  const QPointer<QtNativeMedia> alive(this);
  // WaitForMoreEvents blocks until something arrives, so without this timer a quiet event queue
  // could hold the loop past its limit.
  QTimer wake;  // checks the bound even when nothing else happens
  wake.start(100ms);
  const auto started = std::chrono::steady_clock::now();
  // The pointer is tested first on each turn, because an event processed in the loop may destroy
  // this object.
  while (alive && _opening > 0 && std::chrono::steady_clock::now() - started < kFinishOpensLimit) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

// The reference holds only while the entry stays in the map, so callers use it at once and do not
// keep it across a co_await.
QtNativeMedia::Player& QtNativeMedia::_player(const QVariantMap& arguments) {
  const auto found = _players.find(arguments.value(QStringLiteral("id")).toString());
  if (found == _players.end() || !found->second->ready) fail(text("Vídeo não encontrado."));
  return *found->second;
}

QVariant QtNativeMedia::_videoStatus(const QVariantMap& arguments) {
  const Player& player = _player(arguments);
  const qint64 duration = player.player.duration();
  // At the end the position stays on the last moment, as the user saw it stop there.
  const qint64 position = player.player.mediaStatus() == QMediaPlayer::EndOfMedia
                              ? duration
                              : player.player.position();
  return QVariantMap{
      {QStringLiteral("playing"), player.player.playbackState() == QMediaPlayer::PlayingState},
      {QStringLiteral("positionMs"), position},
      {QStringLiteral("durationMs"), duration},
  };
}

// --- Camera ---

namespace {

// Takes the first camera on the wanted side, else the system's default, else the first in the
// list. A lone webcam that states no position is thus opened for "front" and "back" alike.
QCameraDevice cameraFacing(const QList<QCameraDevice>& cameras, QCameraDevice::Position position) {
  for (const QCameraDevice& device : cameras) {
    if (device.position() == position) return device;
  }
  const QCameraDevice fallback = QMediaDevices::defaultVideoInput();
  // Unlike indexing, value(0) gives a null device for an empty list.
  return fallback.isNull() ? cameras.value(0) : fallback;
}

}  // namespace

QtNativeMedia::Camera& QtNativeMedia::_camera() {
  if (!_activeCamera) fail(text("A câmera não está aberta."));
  return *_activeCamera;
}

// Any facing other than "front", an empty one included, asks for the back camera. With no camera
// in the list it fails before touching the one now open.
QCoro::Task<QVariant> QtNativeMedia::_cameraStart(QString facing) {
  const QList<QCameraDevice> cameras = QMediaDevices::videoInputs();
  if (cameras.isEmpty()) fail(text("Nenhuma câmera encontrada neste computador."));
  const QCameraDevice device = cameraFacing(
      cameras, facing == u"front" ? QCameraDevice::FrontFace : QCameraDevice::BackFace);

  // Every opening has its own number, so a wait of an earlier one never mistakes this for its own.
  const quint64 generation = ++_lastCameraGeneration;
  // The earlier camera closes before the new one is made, so the two are never open together,
  // which matters when both are the same device.
  _cameraStop();
  _activeCamera = std::make_unique<Camera>(device);
  _activeCamera->generation = generation;
  _activeCamera->camera.start();

  const QPointer<QtNativeMedia> alive(this);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    co_await QCoro::sleepFor(kPollStep);
    // Tested in this order: the object, then its camera, then whether that camera is still the one
    // this call opened. Each test relies on the one before it.
    if (!alive || !_activeCamera || _activeCamera->generation != generation) {
      fail(text("A câmera foi fechada."));
    }
    QCamera& camera = _activeCamera->camera;
    if (camera.error() != QCamera::NoError) {
      // Closing here keeps a camera that failed to open from being taken for an open one by later
      // calls.
      _cameraStop();
      fail(text("Não foi possível abrir a câmera."));
    }
    if (camera.isActive()) break;
    if (std::chrono::steady_clock::now() - started > kOpenTimeout) {
      _cameraStop();
      fail(text("A câmera demorou demais para abrir."));
    }
  }
  co_return _cameraConfiguration();
}

QCoro::Task<QVariant> QtNativeMedia::_cameraSwitchFacing() {
  const Camera& current = _camera();
  // Copied, not referenced: _cameraStart destroys the current camera.
  const QCameraDevice currentDevice = current.camera.cameraDevice();
  const QList<QCameraDevice> cameras = QMediaDevices::videoInputs();
  // Another camera counts only if it states a different position. Two webcams that both state none
  // are no alternative to each other, and the call then fails with the current one still open.
  const auto other = std::find_if(cameras.begin(), cameras.end(), [&](const QCameraDevice& d) {
    return d != currentDevice && d.position() != currentDevice.position();
  });
  if (other == cameras.end()) fail(text("Nenhuma outra câmera disponível."));
  QCoro::Task<QVariant> starting = _cameraStart(
      other->position() == QCameraDevice::FrontFace ? QStringLiteral("front") : QStringLiteral("back"));
  co_return co_await starting;
}

QCoro::Task<QVariant> QtNativeMedia::_cameraSetLens(QString lens) {
  // Called only for its check that a camera is open, which _cameraConfiguration relies on.
  _camera();
  // Desktop cameras have one lens each: only the main one can be chosen.
  if (lens != u"main") fail(text("Lente ultra-angular indisponível."));
  co_return _cameraConfiguration();
}

void QtNativeMedia::_cameraStop() {
  if (!_activeCamera) return;
  // Also ends the waits of operations on this camera: at their next step they find none, or one
  // with another number, and fail.
  _activeCamera.reset();
}

// Gives back the factor the camera reports afterwards, not the one asked for. With a maximum of 4,
// a ratio of 10 is set as 4 and 0.5 as 1.
QVariant QtNativeMedia::_cameraSetZoom(double ratio) {
  QCamera& camera = _camera().camera;
  const double maximum = std::max(1.0, double(camera.maximumZoomFactor()));
  camera.setZoomFactor(float(std::clamp(ratio, 1.0, maximum)));
  return double(camera.zoomFactor());
}

// Replies with the torch's real state, so asking for light from a camera without a torch gives
// false instead of an error.
QVariant QtNativeMedia::_cameraSetTorch(bool enabled) {
  QCamera& camera = _camera().camera;
  if (camera.isTorchModeSupported(QCamera::TorchOn)) {
    camera.setTorchMode(enabled ? QCamera::TorchOn : QCamera::TorchOff);
  }
  return camera.torchMode() == QCamera::TorchOn;
}

void QtNativeMedia::_cameraTapToFocus(double x, double y) {
  QCamera& camera = _camera().camera;
  // Cameras that cannot focus on a point keep focusing their own way.
  if (!(camera.supportedFeatures() & QCamera::Feature::CustomFocusPoint)) return;
  // The point is a fraction of the picture from its top left corner, so an x of 1.2 becomes the
  // right edge, 1.0.
  camera.setCustomFocusPoint(QPointF(std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0)));
}

// Needs an open camera and does not check for one; callers make sure of it first.
QVariantMap QtNativeMedia::_cameraConfiguration() const {
  const Camera& active = *_activeCamera;
  // Tries the camera's chosen format, then the pictures shown so far, then a fixed size, so the
  // screen has usable proportions even before the first picture.
  QSize size = active.camera.cameraFormat().resolution();
  if (!size.isValid()) size = active.sink.videoSize();
  if (!size.isValid()) size = QSize(1280, 720);
  const double maxZoom = std::max(1.0, double(active.camera.maximumZoomFactor()));
  return QVariantMap{
      {QStringLiteral("textureId"), active.textureId},
      {QStringLiteral("width"), size.width()},
      {QStringLiteral("height"), size.height()},
      {QStringLiteral("sensorRotation"), 0},
      {QStringLiteral("facing"), active.camera.cameraDevice().position() == QCameraDevice::FrontFace
                                     ? QStringLiteral("front")
                                     : QStringLiteral("back")},
      {QStringLiteral("hasFlash"), active.camera.isTorchModeSupported(QCamera::TorchOn)},
      {QStringLiteral("minZoom"), 1.0},
      {QStringLiteral("maxZoom"), maxZoom},
      {QStringLiteral("currentZoom"), std::clamp(double(active.camera.zoomFactor()), 1.0, maxZoom)},
      {QStringLiteral("hasMultiCamera"), false},
      {QStringLiteral("activeLens"), QStringLiteral("main")},
  };
}

// Starts a capture, waits for its signal and encodes the picture as JPEG. The camera reference is
// used only before the first sleep; later steps work on the shared outcome.
QCoro::Task<QVariant> QtNativeMedia::_cameraTakePhoto() {
  Camera& camera = _camera();
  const quint64 generation = camera.generation;
  struct Outcome {
    bool done = false;
    QImage image;
    bool failed = false;
  };
  // Shared with the two handlers, so a signal arriving after this coroutine has failed still
  // writes to living memory.
  auto outcome = std::make_shared<Outcome>();
  QImageCapture& capture = camera.imageCapture;
  // Connected before the capture is asked for, so that no early answer is missed.
  auto captured = connect(&capture, &QImageCapture::imageCaptured, this,
                          [outcome](int, const QImage& image) {
                            outcome->image = image;
                            outcome->done = true;
                          });
  auto failed = connect(&capture, &QImageCapture::errorOccurred, this,
                        // Qt's own text is English: the user gets ours.
                        [outcome](int, QImageCapture::Error, const QString&) {
                          outcome->failed = true;
                          outcome->done = true;
                        });
  if (capture.capture() < 0) {
    disconnect(captured);
    disconnect(failed);
    fail(text("Não foi possível capturar a foto."));
  }

  const QPointer<QtNativeMedia> alive(this);
  const auto started = std::chrono::steady_clock::now();
  while (!outcome->done) {
    co_await QCoro::sleepFor(kPollStep);
    if (!alive || !_activeCamera || _activeCamera->generation != generation) {
      fail(text("A câmera foi fechada."));
    }
    // Running out of time leaves the image null, which the check after the loop reports as a photo
    // not delivered.
    if (std::chrono::steady_clock::now() - started > kOpenTimeout) break;
  }
  // Otherwise the handlers would stay connected and keep answering the signals of later photos.
  disconnect(captured);
  disconnect(failed);
  if (outcome->failed) fail(text("Não foi possível capturar a foto."));
  if (outcome->image.isNull()) fail(text("A câmera não entregou a foto."));

  // Encoded in memory: the photo never touches the disk.
  QBuffer jpeg;
  jpeg.open(QIODevice::WriteOnly);
  QImageWriter writer(&jpeg, "jpeg");
  writer.setQuality(92);
  if (!writer.write(outcome->image)) fail(text("Não foi possível codificar a foto."));
  co_return QVariantMap{{QStringLiteral("bytes"), jpeg.data()}};
}

// Sets up a fresh folder and the format before recording, then returns only once the recorder says
// it is recording, so the screen does not show a recording that has not begun.
QCoro::Task<QVariant> QtNativeMedia::_cameraStartVideo() {
  Camera& camera = _camera();
  if (camera.recorder.recorderState() != QMediaRecorder::StoppedState) {
    fail(text("Já existe uma gravação em andamento."));
  }
  camera.recordingFolder =
      std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/brindamel-camera-XXXXXX"));
  if (!camera.recordingFolder->isValid()) {
    camera.recordingFolder.reset();
    fail(text("Não foi possível preparar a gravação."));
  }
  QMediaFormat format(QMediaFormat::MPEG4);
  format.setVideoCodec(QMediaFormat::VideoCodec::H264);
  format.setAudioCodec(QMediaFormat::AudioCodec::AAC);
  camera.recorder.setMediaFormat(format);
  camera.recorder.setOutputLocation(
      QUrl::fromLocalFile(camera.recordingFolder->filePath(QStringLiteral("video.mp4"))));
  camera.recorder.record();

  const quint64 generation = camera.generation;
  const QPointer<QtNativeMedia> alive(this);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // The checks come before the sleep here, so a recorder that starts at once is answered without
    // a delay.
    if (!alive || !_activeCamera || _activeCamera->generation != generation) {
      fail(text("A câmera foi fechada."));
    }
    QMediaRecorder& recorder = _activeCamera->recorder;
    if (recorder.error() != QMediaRecorder::NoError) {
      recorder.stop();
      // The folder goes with the failed attempt; without one, _cameraStopVideo answers that no
      // recording is under way.
      _activeCamera->recordingFolder.reset();
      fail(text("Não foi possível iniciar a gravação."));
    }
    if (recorder.recorderState() == QMediaRecorder::RecordingState) break;
    if (std::chrono::steady_clock::now() - started > kOpenTimeout) {
      recorder.stop();
      _activeCamera->recordingFolder.reset();
      fail(text("A gravação demorou demais para começar."));
    }
    co_await QCoro::sleepFor(kPollStep);
  }
  co_return QVariant();
}

QCoro::Task<QVariant> QtNativeMedia::_cameraStopVideo() {
  Camera& camera = _camera();
  if (camera.recorder.recorderState() == QMediaRecorder::StoppedState || !camera.recordingFolder) {
    fail(text("Nenhuma gravação em andamento."));
  }
  camera.recorder.stop();

  const quint64 generation = camera.generation;
  const QPointer<QtNativeMedia> alive(this);
  const auto started = std::chrono::steady_clock::now();
  // stop() only asks for the end: the recorder may still be finishing the file, so it is read
  // after the stopped state is reported or the time limit has passed.
  for (;;) {
    if (!alive || !_activeCamera || _activeCamera->generation != generation) {
      fail(text("A câmera foi fechada."));
    }
    if (_activeCamera->recorder.recorderState() == QMediaRecorder::StoppedState) break;
    if (std::chrono::steady_clock::now() - started > kOpenTimeout) break;
    co_await QCoro::sleepFor(kPollStep);
  }
  // Read back and delete at once: the folder goes with everything in it.
  const std::unique_ptr<QTemporaryDir> folder = std::move(_activeCamera->recordingFolder);
  QString path = _activeCamera->recorder.actualLocation().toLocalFile();
  // The recorder may report another file name than the one asked for, but only a path inside the
  // folder is accepted. The added slash matters: a folder ending in "-abc" must not match a
  // sibling ending in "-abc2".
  if (path.isEmpty() || !path.startsWith(folder->path() + QLatin1Char('/'))) {
    path = folder->filePath(QStringLiteral("video.mp4"));
  }
  QFile file(path);
  QByteArray bytes;
  if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
  file.close();
  // Covers both a file that could not be opened and one without content.
  if (bytes.isEmpty()) fail(text("Não foi possível ler o vídeo gravado."));
  co_return QVariantMap{{QStringLiteral("bytes"), bytes}};
}

}  // namespace brindamel
