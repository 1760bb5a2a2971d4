#include "platform/webrtc/gst/gst_webrtc_stack.h"

#include "platform/webrtc/gst/gst_codecs.h"
#include "platform/webrtc/gst/gst_media_track.h"
#include "platform/webrtc/gst/gst_peer_connection.h"
#include "platform/webrtc/gst/gst_support.h"
#include "platform/webrtc/gst/gst_teardown.h"
#include "platform/webrtc/gst/x11_windows.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFuture>
#include <QGuiApplication>
#include <QScreen>
#include <QtConcurrent/QtConcurrentRun>
#include <qpa/qplatformscreen.h>

namespace brindamel::webrtc::gst {
namespace {

using namespace std::chrono_literals;

// A microphone hands over its first sound within milliseconds; the margin is for a busy
// machine and a sound server that is slow to start a stream.
constexpr auto kMicrophoneStartTimeout = 5s;
constexpr auto kMicrophoneStartPoll = 20ms;
// How long a new capture waits for the last one of its device to be released; past it, it opens
// anyway and finds out.
constexpr auto kReleaseWait = 10s;

GstElement* capsFilter(const QString& caps) {
  const CapsPtr parsed = capsFrom(caps.toUtf8().constData());
  GstElement* filter = makeElement("capsfilter");
  g_object_set(filter, "caps", parsed.get(), nullptr);
  return filter;
}

// Opens a device now, so that a missing or busy one fails here and not later in the call.
void checkOpens(GstElement* source, const char* what) {
  if (gst_element_set_state(source, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(source, GST_STATE_NULL);
    gst_object_unref(source);
    throw WebRtcError(QStringLiteral("não foi possível abrir %1").arg(QString::fromUtf8(what)));
  }
}

std::optional<QString> firstCamera() {
  const QStringList devices = QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System, QDir::Name);
  if (devices.isEmpty()) return std::nullopt;
  return QStringLiteral("/dev/") + devices.first();
}

// The elements a call makes besides its codecs'.
constexpr const char* kCallElements[] = {
    "webrtcbin",   "nicesrc",      "nicesink",      "rtpbin",       "dtlssrtpenc",   "audiotestsrc",
    "audiomixer",  "audioconvert", "audioresample", "capsfilter",   "autoaudiosink", "autoaudiosrc",
    "pulsesrc",    "pulsesink",    "fakesink",      "webrtcdsp",    "webrtcechoprobe", "volume",
    "tee",         "queue",        "valve",         "appsink",      "videotestsrc",  "v4l2src",
    "ximagesrc",   "videoconvert", "videoscale",    "videorate",    "h264parse",     "rtpjitterbuffer"};

// GStreamer's start and the plug-ins of every element a call makes. A first start builds the
// plug-in registry, and each plug-in is a library to load: seconds on a loaded machine.
bool loadMediaEngine() {
  GError* raw = nullptr;
  const bool started = gst_init_check(nullptr, nullptr, &raw) == TRUE;
  const ErrorPtr error(raw);
  if (!started) return false;
  const auto load = [](const char* name) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory) return;
    if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory))) gst_object_unref(loaded);
    gst_object_unref(factory);
  };
  for (const char* name : kCallElements) load(name);
  for (const char* codec : {"OPUS", "VP8", "VP9", "H264"}) {
    if (const CodecSpec* spec = codecByName(QLatin1String(codec))) {
      for (const char* name : {spec->encoder, spec->payloader, spec->depayloader, spec->decoder}) load(name);
    }
  }
  return true;
}

}  // namespace

bool GstWebRtcStack::initialize() {
  static const bool ok = loadMediaEngine();
  return ok;
}

QCoro::Task<bool> GstWebRtcStack::prepare() {
  // One load for the process: a call placed while it runs waits for the same one.
  static const QFuture<bool> loading = QtConcurrent::run([] { return initialize(); });
  QFuture<bool> waiting = loading;
  co_return co_await waiting;
}

WebRtcStackFactory GstWebRtcStack::factory(GstStackOptions options) {
  return WebRtcStackFactory(
      [options]() -> std::unique_ptr<WebRtcStack> { return std::make_unique<GstWebRtcStack>(options); },
      []() -> QCoro::Task<void> {
        QCoro::Task<bool> loading = prepare();
        (void)co_await loading;
      });
}

GstWebRtcStack::GstWebRtcStack(GstStackOptions options) {
  if (!initialize()) throw WebRtcError(QStringLiteral("o GStreamer não inicia"));
  for (const char* needed : {"webrtcbin", "nicesrc", "opusenc", "vp8enc"}) {
    GstElementFactory* factory = gst_element_factory_find(needed);
    if (!factory) throw WebRtcError(QStringLiteral("elemento do GStreamer ausente: %1").arg(QLatin1String(needed)));
    gst_object_unref(factory);
  }
  _pipeline = std::make_shared<CallPipeline>(std::move(options));
}

GstWebRtcStack::~GstWebRtcStack() {
  // Stopping the call's pipeline joins the threads of its playback and connections: on a worker,
  // after the captures that are still going down.
  Retirement retirement;
  retirement.pipeline = std::move(_pipeline);
  retirement.stopPipeline = true;
  Teardown::retire(std::move(retirement));
}

std::unique_ptr<PeerConnection> GstWebRtcStack::createPeerConnection(PeerConnectionConfig config) {
  return std::make_unique<GstPeerConnection>(_pipeline, std::move(config));
}

QList<CodecCapability> GstWebRtcStack::receiverCapabilities(MediaKind kind) const {
  return receiveCapabilities(kind);
}

QCoro::Task<std::shared_ptr<MediaTrack>> GstWebRtcStack::openMicrophone(AudioCaptureOptions options) {
  // A microphone of an ended call may still be going down: until it is, the device may refuse
  // a second stream or hand over nothing. The wait holds nothing of the call: one that ends
  // meanwhile, or a program that quits, takes its pipeline down all the same.
  const std::weak_ptr<const bool> alive = _alive;
  QCoro::Task<bool> releasing = Teardown::settled(kReleaseWait);
  if (!co_await releasing) qDebug().noquote() << "[Chamada] Captura anterior ainda não liberada";
  if (alive.expired()) throw WebRtcError(QStringLiteral("a chamada terminou"));
  // Speech processing needs a real microphone: the synthetic tone is a steady signal that the
  // noise suppressor would take for noise.
  const bool processed = options.voiceProcessing && !_pipeline->options().toneHz;
  // The echo canceller has the playback's probe to itself. While the canceller of another
  // capture of this call holds it (the one this capture replaces, or one still going down),
  // this one waits; past the wait it fails rather than start a canceller that cannot start.
  std::shared_ptr<void> echoClaim;
  if (processed) {
    QElapsedTimer claiming;
    claiming.start();
    while (!(echoClaim = _pipeline->claimEchoProbe())) {
      if (std::chrono::milliseconds(claiming.elapsed()) > kReleaseWait) {
        throw WebRtcError(QStringLiteral("o cancelador de eco está em uso"));
      }
      co_await QCoro::sleepFor(kMicrophoneStartPoll);
      if (alive.expired()) throw WebRtcError(QStringLiteral("a chamada terminou"));
    }
  }
  std::shared_ptr<CallPipeline> pipeline = _pipeline;
  const GstStackOptions& stack = pipeline->options();
  const int channels = options.voiceProcessing ? 1 : std::clamp(options.channels, 1, 2);
  std::vector<GstElement*> chain;
  if (stack.toneHz) {
    GstElement* tone = makeElement("audiotestsrc");
    g_object_set(tone, "is-live", TRUE, "freq", *stack.toneHz, "volume", 0.3, "samplesperbuffer", 960, nullptr);
    chain.push_back(tone);
  } else {
    chain.push_back(makeElement("autoaudiosrc"));
  }
  chain.push_back(makeElement("audioconvert"));
  chain.push_back(makeElement("audioresample"));
  chain.push_back(capsFilter(QStringLiteral("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=%1").arg(channels)));
  if (processed) {
    GstElement* dsp = makeElement("webrtcdsp");
    g_object_set(dsp, "probe", pipeline->echoProbeName().toUtf8().constData(), "echo-cancel", TRUE,
                 "noise-suppression", TRUE, "gain-control", TRUE, nullptr);
    chain.push_back(dsp);
  }
  auto track = std::make_shared<GstLocalTrack>(std::move(pipeline), MediaKind::audio, std::move(chain),
                                               std::nullopt, std::move(echoClaim));
  // A source can start and still hand over nothing (no sound server, or a stand-in source
  // without a device behind it): the call has to learn it now, as a microphone it cannot open.
  QElapsedTimer waited;
  waited.start();
  while (!track->delivering()) {
    if (std::chrono::milliseconds(waited.elapsed()) > kMicrophoneStartTimeout) {
      track->stop();
      throw WebRtcError(QStringLiteral("o microfone não entrega som"));
    }
    co_await QCoro::sleepFor(kMicrophoneStartPoll);
    if (alive.expired()) {
      track->stop();
      throw WebRtcError(QStringLiteral("a chamada terminou"));
    }
  }
  co_return track;
}

QCoro::Task<std::shared_ptr<MediaTrack>> GstWebRtcStack::openCamera(CameraCaptureOptions options) {
  // As for the microphone: a camera opens once the previous capture of it let go, and the wait
  // holds nothing of the call.
  const std::weak_ptr<const bool> alive = _alive;
  QCoro::Task<bool> releasing = Teardown::settled(kReleaseWait);
  if (!co_await releasing) qDebug().noquote() << "[Chamada] Captura anterior ainda não liberada";
  if (alive.expired()) throw WebRtcError(QStringLiteral("a chamada terminou"));
  std::shared_ptr<CallPipeline> pipeline = _pipeline;
  std::vector<GstElement*> chain;
  if (pipeline->options().testVideo) {
    GstElement* source = makeElement("videotestsrc");
    g_object_set(source, "is-live", TRUE, nullptr);
    chain.push_back(source);
  } else {
    const auto device = firstCamera();
    if (!device) throw WebRtcError(QStringLiteral("nenhuma câmera"));
    GstElement* source = makeElement("v4l2src");
    g_object_set(source, "device", device->toUtf8().constData(), nullptr);
    checkOpens(source, "a câmera");
    chain.push_back(source);
    chain.push_back(makeElement("videoconvert"));
  }
  chain.push_back(makeElement("videoscale"));
  chain.push_back(makeElement("videorate"));
  chain.push_back(capsFilter(QStringLiteral("video/x-raw,width=%1,height=%2,framerate=%3/1,pixel-aspect-ratio=1/1")
                                 .arg(options.idealWidth).arg(options.idealHeight).arg(options.idealFps)));
  co_return std::make_shared<GstLocalTrack>(pipeline, MediaKind::video, std::move(chain));
}

QCoro::Task<std::shared_ptr<MediaTrack>> GstWebRtcStack::openScreen(ScreenCaptureOptions options) {
  std::vector<GstElement*> chain;
  const int fps = std::max(1, static_cast<int>(options.fps));
  if (_pipeline->options().testVideo) {
    GstElement* source = makeElement("videotestsrc");
    g_object_set(source, "is-live", TRUE, "pattern", 0, nullptr);
    chain.push_back(source);
    chain.push_back(capsFilter(QStringLiteral("video/x-raw,width=1280,height=720")));
  } else {
    GstElement* source = makeElement("ximagesrc");
    g_object_set(source, "use-damage", FALSE, "show-pointer", TRUE, nullptr);
    // "screen:N" is the Nth screen's area of the X display; "window:XID" one window.
    const QString id = options.sourceId.value_or(QStringLiteral("screen:0"));
    if (id.startsWith(QLatin1String("window:"))) {
      bool ok = false;
      const qulonglong xid = id.mid(7).toULongLong(&ok, 0);
      if (!ok) throw WebRtcError(QStringLiteral("janela desconhecida"));
      g_object_set(source, "xid", static_cast<gulong>(xid), nullptr);
    } else if (id.startsWith(QLatin1String("screen:"))) {
      // Always the named screen's own area: without one the source takes the whole X root,
      // every monitor at once.
      const auto area = screenArea(id, nativeScreenAreas());
      if (!area) {
        gst_object_unref(source);
        throw WebRtcError(QStringLiteral("tela desconhecida"));
      }
      g_object_set(source, "startx", static_cast<guint>(area->left()), "starty", static_cast<guint>(area->top()),
                   "endx", static_cast<guint>(area->right()), "endy", static_cast<guint>(area->bottom()), nullptr);
    } else {
      throw WebRtcError(QStringLiteral("tela desconhecida"));
    }
    GstElement* probe = source;
    if (gst_element_set_state(probe, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
      gst_element_set_state(probe, GST_STATE_NULL);
      gst_object_unref(probe);
      throw WebRtcError(QStringLiteral("a tela não pode ser capturada"));
    }
    gst_element_set_state(probe, GST_STATE_NULL);
    chain.push_back(source);
    chain.push_back(makeElement("videoconvert"));
  }
  // A quality change of the running share reshapes it here (size and frame rate).
  GstElement* scaler = makeElement("videoscale");
  GstElement* shape = capsFilter(QStringLiteral("video/x-raw,framerate=%1/1").arg(fps));
  chain.push_back(scaler);
  chain.push_back(makeElement("videorate"));
  chain.push_back(shape);
  co_return std::make_shared<GstLocalTrack>(_pipeline, MediaKind::video, std::move(chain),
                                            GstLocalTrack::Shaper{scaler, shape});
}

QList<QRect> GstWebRtcStack::nativeScreenAreas() {
  QList<QRect> areas;
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return areas;
  // The platform's own geometry is in the display's pixels; QScreen's is scaled for layout.
  for (QScreen* screen : QGuiApplication::screens()) {
    areas.append(screen->handle() ? screen->handle()->geometry() : screen->geometry());
  }
  return areas;
}

std::optional<QRect> GstWebRtcStack::screenArea(const QString& sourceId, const QList<QRect>& nativeScreens) {
  if (!sourceId.startsWith(QLatin1String("screen:"))) return std::nullopt;
  bool ok = false;
  const int index = sourceId.mid(7).toInt(&ok);
  if (!ok || index < 0 || index >= nativeScreens.size() || nativeScreens[index].isEmpty()) return std::nullopt;
  return nativeScreens[index];
}

QCoro::Task<QList<DesktopSource>> GstWebRtcStack::desktopSources() {
  QList<DesktopSource> sources;
  if (!screenCaptureSupported()) co_return sources;
  const QList<QScreen*> screens = QGuiApplication::screens();
  for (int i = 0; i < screens.size(); ++i) {
    sources.append({QStringLiteral("screen:%1").arg(i), screens[i]->name(), DesktopSourceKind::screen});
  }
  sources += listX11Windows();
  co_return sources;
}

bool GstWebRtcStack::screenCaptureSupported() const {
  if (_pipeline->options().testVideo) return true;
  GstElementFactory* factory = gst_element_factory_find("ximagesrc");
  if (!factory) return false;
  gst_object_unref(factory);
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr &&
         QGuiApplication::platformName() == QLatin1String("xcb");
}

int GstWebRtcStack::encoderCountForTesting(const MediaTrack& track) {
  const auto* local = dynamic_cast<const GstLocalTrack*>(&track);
  return local ? local->encoderCount() : 0;
}

}  // namespace brindamel::webrtc::gst
