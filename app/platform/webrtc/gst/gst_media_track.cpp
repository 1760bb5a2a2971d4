/*
 * Builds and takes down the GStreamer elements behind one captured or one received track, and
 * passes video frames on to renderers. A local track runs its capture through a mute or drop
 * control into a tee, which feeds a preview and one branch per distinct encoder setting. A remote
 * track runs from depayloader to decoder, then to the mixer for audio or to a frame hub for video.
 * Pad probes on the streaming threads record size, rate and level in shared state that the tracks
 * read. A hub must outlive the streaming threads that call it, so it is destroyed only after its
 * elements have stopped.
 */
#include "platform/webrtc/gst/gst_media_track.h"

#include "platform/webrtc/gst/gst_support.h"
#include "platform/webrtc/gst/gst_teardown.h"
#include "platform/webrtc/video_renderer.h"

#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace brindamel::webrtc::gst {
namespace {

// Sets a property from its text form, when the element has it (encoders differ).
void setArg(GstElement* element, const char* name, const QString& value) {
  // Setting a property the element lacks would log a GLib warning, hence the check. The text form
  // lets numbers, booleans and enum nicknames go through the same call.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), name)) {
    gst_util_set_object_arg(G_OBJECT(element), name, value.toUtf8().constData());
  }
}

GstElement* capsFilter(const char* caps) {
  const CapsPtr parsed = capsFrom(caps);
  GstElement* filter = makeElement("capsfilter");
  // The filter takes its own reference to the caps, so the local one may go at the end of this
  // function.
  g_object_set(filter, "caps", parsed.get(), nullptr);
  return filter;
}

GstElement* leakyQueue(int buffers) {
  GstElement* queue = makeElement("queue");
  // When full, the queue throws away its oldest buffers instead of blocking the thread that fills
  // it. Zero switches off the limits by bytes and by time, which leaves the buffer count as the
  // only bound on delay.
  g_object_set(queue, "leaky", 2 /* downstream */, "max-size-buffers", buffers,
               "max-size-bytes", 0, "max-size-time", G_GUINT64_CONSTANT(0), nullptr);
  return queue;
}

void readVideoSize(GstCaps* caps, std::atomic<int>& width, std::atomic<int>& height) {
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  int w = 0, h = 0;
  // Both values are stored or neither is, so caps without a full size leave the previous one in
  // place.
  if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h)) {
    width = w;
    height = h;
  }
}

// Frames per second of raw video caps, 0 when they do not say.
double framerateOf(GstCaps* caps) {
  int num = 0, den = 0;
  if (!gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &num, &den) || den <= 0) return 0;
  return static_cast<double>(num) / den;
}

// Encoder threads for a stream of this many pixels a second (0: not known yet). libvpx's VP8
// threads wait for each other's rows by spinning, which costs more than it saves while one
// thread keeps up; one does up to 720p30, larger streams get one more per such share.
int encoderThreads(double pixelsPerSecond) {
  if (pixelsPerSecond <= 0) return 2;
  constexpr double kOneThread = 1280.0 * 720.0 * 30.0;
  // Worked through: 720p30 is one share and gives 1 thread, 720p60 gives 2, and 1080p30 is 2.25
  // shares and gives 3. The 0.01 keeps a rate a hair above 30 from costing a second thread. The
  // result is then held to the number of processors, and to 4 at most.
  const int wanted = static_cast<int>(std::ceil(pixelsPerSecond / kOneThread - 0.01));
  return std::clamp(wanted, 1, std::clamp(static_cast<int>(g_get_num_processors()), 1, 4));
}

// Must run before the encoder starts, as acquireEncoder does. A bit rate of zero or less means no
// limit was set and leaves the element's own default. The limits come in kilobits and the encoders
// here take bits, so 64 becomes 64000.
void configureEncoder(GstElement* encoder, const EncoderKey& key, double pixelsPerSecond) {
  const int kbps = key.parameters.maxBitrateKbps;
  const QString name = QLatin1String(key.codec->encodingName);
  const auto degradation = key.parameters.degradation.value_or(DegradationPreference::balanced);
  if (name == QLatin1String("OPUS")) {
    // The bit rate decides between speech and general sound: 64 kbps still counts as speech, 65
    // does not, and neither does an unset rate.
    const bool speech = kbps > 0 && kbps <= 64;
    if (kbps > 0) setArg(encoder, "bitrate", QString::number(kbps * 1000));
    setArg(encoder, "inband-fec", QStringLiteral("true"));
    setArg(encoder, "dtx", speech ? QStringLiteral("true") : QStringLiteral("false"));
    setArg(encoder, "audio-type", speech ? QStringLiteral("voice") : QStringLiteral("generic"));
    // 60 ms to a packet: each packet wakes several threads per link on both sides (network,
    // decryption, jitter buffer) whatever it carries, and with 20 ms ones a room of eight spent
    // most of its time moving packets rather than coding speech. Opus codes as well at this
    // size; a talk burst starts 40 ms later.
    setArg(encoder, "frame-size", QStringLiteral("60"));
    return;
  }
  if (name == QLatin1String("H264")) {
    if (kbps > 0) setArg(encoder, "bitrate", QString::number(kbps * 1000));
    setArg(encoder, "rate-control", QStringLiteral("bitrate"));
    setArg(encoder, "complexity", QStringLiteral("low"));
    setArg(encoder, "gop-size", QStringLiteral("300"));
    // Skipping frames lets the encoder hold its bit rate without giving up picture size.
    setArg(encoder, "enable-frame-skip",
           degradation == DegradationPreference::maintainResolution ? QStringLiteral("true")
                                                                    : QStringLiteral("false"));
    return;
  }
  // VP8 and VP9: real-time, constant bit rate, no look-ahead.
  if (kbps > 0) setArg(encoder, "target-bitrate", QString::number(kbps * 1000));
  setArg(encoder, "deadline", QStringLiteral("1"));
  if (name == QLatin1String("VP8")) {
    // VP8 reads a positive value as the share of each frame's time to spend searching (8: half
    // of it, on any machine and however plain the picture); a negative one is a fixed speed.
    setArg(encoder, "cpu-used", QStringLiteral("-6"));
    setArg(encoder, "threads", QString::number(encoderThreads(pixelsPerSecond)));
  } else {
    setArg(encoder, "cpu-used", QStringLiteral("8"));
    setArg(encoder, "threads", QStringLiteral("2"));
  }
  setArg(encoder, "end-usage", QStringLiteral("cbr"));
  setArg(encoder, "lag-in-frames", QStringLiteral("0"));
  setArg(encoder, "keyframe-max-dist", QStringLiteral("300"));
  setArg(encoder, "row-mt", QStringLiteral("true"));
  // Chooses what to give up when the bit rate falls short: picture size to keep the frame rate, or
  // frames to keep the size. With the balanced preference both properties stay at the element's
  // defaults.
  if (degradation == DegradationPreference::maintainFramerate) {
    setArg(encoder, "resize-allowed", QStringLiteral("true"));
  } else if (degradation == DegradationPreference::maintainResolution) {
    setArg(encoder, "dropframe-threshold", QStringLiteral("30"));
  }
}

// The event travels upstream, so it is sent to the encoder's source pad, just as a request from
// downstream would arrive. Sending hands over the event; only the pad reference is left to
// release.
void requestKeyFrame(GstElement* encoder) {
  GstPad* src = gst_element_get_static_pad(encoder, "src");
  gst_pad_send_event(src, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                               gst_structure_new("GstForceKeyUnit", "all-headers",
                                                                 G_TYPE_BOOLEAN, TRUE, nullptr)));
  gst_object_unref(src);
}

void feedMeter(GstBuffer* buffer, int channels, AudioMeter& meter) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  // Counts sample frames, not samples, and takes the data as 16-bit: 3840 bytes of stereo are 960
  // frames. The lower bound of one channel avoids a division by zero.
  const std::size_t frames = map.size / (sizeof(std::int16_t) * static_cast<std::size_t>(std::max(1, channels)));
  meter.feed(reinterpret_cast<const std::int16_t*>(map.data), frames, channels);
  gst_buffer_unmap(buffer, &map);
}

int channelsOf(GstCaps* caps) {
  // Caps without a channel count are treated as mono.
  int channels = 1;
  gst_structure_get_int(gst_caps_get_structure(caps, 0), "channels", &channels);
  return channels;
}

}  // namespace

// --- VideoFrameHub ------------------------------------------------------------------------

VideoFrameHub::VideoFrameHub(GstElement* appsink, GstElement* gate) : _gate(gate), _sink(appsink) {
  // Not asynchronous: a sink that waits for a first frame would pause the whole call while
  // nobody watches (the gate drops everything then).
  g_object_set(appsink, "emit-signals", TRUE, "max-buffers", 1, "drop", TRUE, "sync", FALSE,
               "async", FALSE, nullptr);
  // The signal carries a bare pointer to this hub and fires on a streaming thread, so the hub must
  // not move or go away while the handler is connected.
  _handler = g_signal_connect(appsink, "new-sample", G_CALLBACK(onSample), this);
}

// Disconnecting stops later calls but does not wait for one already running. The owner therefore
// has to stop the elements first, and the sink must still exist at this point.
VideoFrameHub::~VideoFrameHub() { g_signal_handler_disconnect(_sink, _handler); }

void VideoFrameHub::add(VideoRenderer* renderer) {
  const std::lock_guard lock(_mutex);
  _renderers.emplace_back(renderer);
  // The first viewer opens the valve; until then frames are dropped ahead of the colour conversion
  // and cost little. The flag is set under the lock so that it cannot cross with a remove()
  // closing the valve.
  g_object_set(_gate, "drop", FALSE, nullptr);
}

void VideoFrameHub::remove(VideoRenderer* renderer) {
  const std::lock_guard lock(_mutex);
  // Entries whose renderer has already been destroyed are swept out in the same pass, so they
  // cannot keep the valve open.
  std::erase_if(_renderers, [renderer](const QPointer<VideoRenderer>& r) { return r.data() == renderer || !r; });
  if (_renderers.empty()) g_object_set(_gate, "drop", TRUE, nullptr);
}

// Runs on the sink's streaming thread. The pulled sample belongs to the caller, and SamplePtr
// releases it. No sample, as at the end of the stream, is not an error, and returning OK keeps a
// frame that could not be shown from stopping the pipeline.
GstFlowReturn VideoFrameHub::onSample(GstElement* sink, gpointer data) {
  GstSample* pulled = nullptr;
  g_signal_emit_by_name(sink, "pull-sample", &pulled);
  const SamplePtr sample(pulled);
  if (!sample) return GST_FLOW_OK;
  static_cast<VideoFrameHub*>(data)->_deliver(sample.get());
  return GST_FLOW_OK;
}

void VideoFrameHub::_deliver(GstSample* sample) {
  {
    // Held just long enough to see whether anyone watches. The copy below runs without the lock so
    // that add() and remove() need not wait for it, and the list is read afresh before delivery.
    const std::lock_guard lock(_mutex);
    if (_renderers.empty()) return;
  }
  const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
  int width = 0, height = 0;
  if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height)) return;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  // GStreamer's own I420 layout (the sink offers no other): rows padded to 4 bytes, the two
  // chroma planes at half size each way, one after the other.
  const auto roundUp = [](int value, int to) { return (value + to - 1) / to * to; };
  // Worked through for 638x359: chroma is 319x180, the strides are 640, 320 and 320, and the
  // planes start at 0, 230400 and 288000. The three planes together take 345600 bytes.
  const int chromaWidth = roundUp(width, 2) / 2;
  const int chromaHeight = roundUp(height, 2) / 2;
  const std::array<int, 3> strides{roundUp(width, 4), roundUp(chromaWidth, 4), roundUp(chromaWidth, 4)};
  const std::array<int, 3> widths{width, chromaWidth, chromaWidth};
  const std::array<int, 3> heights{height, chromaHeight, chromaHeight};
  const std::array<std::size_t, 3> offsets{
      0, static_cast<std::size_t>(strides[0]) * static_cast<std::size_t>(roundUp(height, 2)),
      static_cast<std::size_t>(strides[0]) * static_cast<std::size_t>(roundUp(height, 2)) +
          static_cast<std::size_t>(strides[1]) * static_cast<std::size_t>(chromaHeight)};
  // The copy trusts the computed layout, so a buffer shorter than that layout is dropped before
  // any row is read.
  if (offsets[2] + static_cast<std::size_t>(strides[2]) * static_cast<std::size_t>(chromaHeight) > map.size) {
    gst_buffer_unmap(buffer, &map);
    return;
  }
  QVideoFrame frame(QVideoFrameFormat(QSize(width, height), QVideoFrameFormat::Format_YUV420P));
  if (frame.map(QVideoFrame::WriteOnly)) {
    for (int plane = 0; plane < 3 && plane < frame.planeCount(); ++plane) {
      // The frame has the same size, so its planes have as many rows.
      for (int y = 0; y < heights[plane]; ++y) {
        // Copied row by row because Qt may pad its rows differently from GStreamer. Only the
        // visible width is taken, never more than the target row holds.
        std::memcpy(frame.bits(plane) + static_cast<qsizetype>(y) * frame.bytesPerLine(plane),
                    map.data + offsets[plane] + static_cast<std::size_t>(y) * static_cast<std::size_t>(strides[plane]),
                    static_cast<std::size_t>(std::min(widths[plane], frame.bytesPerLine(plane))));
      }
    }
    frame.unmap();
  }
  gst_buffer_unmap(buffer, &map);
  // A renderer leaves this list, under the lock, before it is destroyed.
  const std::lock_guard lock(_mutex);
  for (const QPointer<VideoRenderer>& renderer : _renderers) {
    if (VideoRenderer* target = renderer.data()) target->deliverFrame(frame);
  }
}

// --- GstLocalTrack ------------------------------------------------------------------------

GstLocalTrack::GstLocalTrack(std::shared_ptr<CallPipeline> pipeline, MediaKind kind,
                             std::vector<GstElement*> chain, std::optional<Shaper> shaper,
                             std::shared_ptr<void> heldUntilStopped)
    : _pipeline(std::move(pipeline)),
      _kind(kind),
      _observed(std::make_shared<Observed>(kind)),
      _heldUntilStopped(std::move(heldUntilStopped)) {
  // Only a capture that comes with a scaler and a caps filter can be resized later:
  // applyConstraints refuses when _shape is missing.
  if (shaper) {
    _scaler = shaper->scaler;
    _shape = shaper->caps;
  }
  _id = _pipeline->uniqueName(kind == MediaKind::audio ? "audio" : "video");
  _elements = std::move(chain);
  // A muted volume element keeps sending buffers, now silent, while a closed valve sends no frames
  // at all.
  _control = makeElement(kind == MediaKind::audio ? "volume" : "valve");
  _tee = makeElement("tee");
  // Without this the tee would report an error upstream and end the capture whenever no encoder
  // and no preview is attached.
  g_object_set(_tee, "allow-not-linked", TRUE, nullptr);
  _elements.push_back(_control);
  _elements.push_back(_tee);
  // Marks where the capture chain ends and the preview begins inside the one list. With a chain of
  // three, the capture is elements 0 to 4 and the video preview 5 to 9. The two runs are linked
  // separately, because a request pad of the tee joins them.
  const std::size_t captureLength = _elements.size();
  GstElement* previewQueue = nullptr;
  GstElement* previewGate = nullptr;
  GstElement* previewSink = nullptr;
  if (kind == MediaKind::video) {
    previewQueue = leakyQueue(1);
    previewGate = makeElement("valve");
    g_object_set(previewGate, "drop", TRUE, nullptr);
    previewSink = makeElement("appsink");
    for (GstElement* e : {previewQueue, previewGate, makeElement("videoconvert"), capsFilter("video/x-raw,format=I420"),
                          previewSink}) {
      _elements.push_back(e);
    }
  }
  const CallPipeline::Changing changing(*_pipeline);
  GstBin* bin = _pipeline->bin();
  // The bin takes ownership here; _elements keeps plain pointers that hold no reference of their
  // own.
  for (GstElement* e : _elements) gst_bin_add(bin, e);
  try {
    const auto linkRun = [this](std::size_t from, std::size_t to) {
      for (std::size_t i = from + 1; i < to; ++i) {
        if (!gst_element_link(_elements[i - 1], _elements[i])) {
          throw WebRtcError(QStringLiteral("não foi possível montar a captura"));
        }
      }
    };
    linkRun(0, captureLength);
    _watch(_tee, "sink", onRaw);
    // The source's own size, from the caps it announces, watched before the capture starts: its
    // first caps pass once, and a watch set up after them never learnt the size, so a quality
    // change kept the frames at full size.
    if (_scaler) _watch(_scaler, "sink", onSource);
    if (previewQueue) {
      linkRun(captureLength, _elements.size());
      _previewPad = gst_element_request_pad_simple(_tee, "src_%u");
      GstPad* queueSink = gst_element_get_static_pad(previewQueue, "sink");
      gst_pad_link(_previewPad, queueSink);
      gst_object_unref(queueSink);
      _hub = std::make_unique<VideoFrameHub>(previewSink, previewGate);
    }
    // Started from the sinks back to the source, so that whatever receives a buffer is already
    // running when the source sends its first one.
    for (auto it = _elements.rbegin(); it != _elements.rend(); ++it) {
      if (gst_element_sync_state_with_parent(*it) == FALSE) {
        throw WebRtcError(QStringLiteral("a captura não inicia"));
      }
    }
  } catch (...) {
    // A capture that did not start leaves nothing behind that could still hold its device.
    stop();
    // A constructor that throws gets no destructor call, which is why the clean-up had to happen
    // by hand just before.
    throw;
  }
}

GstLocalTrack::~GstLocalTrack() {
  stop();
  while (!_encoders.empty()) {
    // The count is forced to one so that a single release removes the branch, however many users
    // it still had. Pointers handed out by acquireEncoder are invalid from then on.
    _encoders.front().users = 1;
    releaseEncoder(&_encoders.front());
  }
}

void GstLocalTrack::_watch(GstElement* element, const char* padName, GstPadProbeCallback callback) {
  GstPad* pad = gst_element_get_static_pad(element, padName);
  // The probe owns a shared pointer of its own, freed when the probe goes. A streaming thread
  // still running after the track was destroyed therefore finds the observed state alive, which
  // stop() relies on when it leaves the joining to a worker.
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    callback, new std::shared_ptr<Observed>(_observed),
                    [](gpointer data) { delete static_cast<std::shared_ptr<Observed>*>(data); });
  gst_object_unref(pad);
}

// Runs on the capture's streaming thread. Caps come through as an event ahead of the buffers they
// describe, so the channel count is known before the first audio buffer reaches the meter.
GstPadProbeReturn GstLocalTrack::onRaw(GstPad*, GstPadProbeInfo* info, gpointer data) {
  Observed& seen = **static_cast<std::shared_ptr<Observed>*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      if (seen.kind == MediaKind::video) {
        readVideoSize(caps, seen.width, seen.height);
        seen.fps = framerateOf(caps);
      } else {
        seen.width = channelsOf(caps);  // audio keeps its channel count here
      }
    }
    return GST_PAD_PROBE_OK;
  }
  // The probe sits behind the control element, so video frames dropped by the valve do not count
  // as delivered.
  seen.delivering = true;
  if (seen.kind == MediaKind::audio && seen.enabled) {
    feedMeter(GST_PAD_PROBE_INFO_BUFFER(info), seen.width.load(), seen.meter);
  }
  return GST_PAD_PROBE_OK;
}

// Records the size ahead of the scaler. onRaw sees the size after it, which is why the two are
// kept in separate fields.
GstPadProbeReturn GstLocalTrack::onSource(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)) return GST_PAD_PROBE_OK;
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  Observed& seen = **static_cast<std::shared_ptr<Observed>*>(data);
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  readVideoSize(caps, seen.sourceWidth, seen.sourceHeight);
  return GST_PAD_PROBE_OK;
}

void GstLocalTrack::setEnabled(bool enabled) {
  // Stored even after a stop, and read by onRaw on the streaming thread to decide whether the
  // meter is fed.
  _observed->enabled = enabled;
  if (_stopped) return;  // the control element is going, or gone, with the capture
  if (_kind == MediaKind::audio) {
    g_object_set(_control, "mute", enabled ? FALSE : TRUE, nullptr);
  } else {
    g_object_set(_control, "drop", enabled ? FALSE : TRUE, nullptr);
  }
}

void GstLocalTrack::stop() {
  // The destructor calls this again after an explicit stop, so a second call must do nothing.
  if (_stopped) return;
  _stopped = true;
  // The capture's streaming threads are joined on a worker: a device slow to let go held the
  // window for seconds at a hang-up. The next capture waits for it (Teardown::settled).
  Retirement retirement;
  retirement.pipeline = _pipeline;
  for (EncoderBranch& branch : _encoders) {
    if (!branch.inputPad) continue;
    // From here on the encoders get nothing; they go when their connections let them go.
    GstPad* peer = gst_pad_get_peer(branch.inputPad);
    if (peer) {
      gst_pad_unlink(branch.inputPad, peer);
      gst_object_unref(peer);
    }
    // The retirement receives the pad together with a reference to the tee it has to be given back
    // to. Clearing inputPad tells releaseEncoder that there is no pad left to hand over.
    retirement.requestPads.emplace_back(GST_ELEMENT(gst_object_ref(_tee)), branch.inputPad);
    branch.inputPad = nullptr;
  }
  if (_previewPad) {
    retirement.requestPads.emplace_back(GST_ELEMENT(gst_object_ref(_tee)), _previewPad);
    _previewPad = nullptr;
  }
  // The retirement gets a reference of its own for each element, so they remain valid after this
  // list is cleared and the track is gone.
  for (GstElement* e : _elements) retirement.elements.push_back(GST_ELEMENT(gst_object_ref(e)));
  _elements.clear();
  // Until the elements stopped, a streaming thread could be inside the hub.
  if (_hub) retirement.afterStopped.push_back(std::shared_ptr<VideoFrameHub>(std::move(_hub)));
  if (_heldUntilStopped) retirement.afterStopped.push_back(std::move(_heldUntilStopped));
  Teardown::retire(std::move(retirement));
}

std::optional<int> GstLocalTrack::height() const {
  // Zero means that no caps have passed yet, so the height is reported as unknown.
  if (_kind != MediaKind::video || _observed->height == 0) return std::nullopt;
  return _observed->height.load();
}

bool GstLocalTrack::applyConstraints(int width, int height, double fps) {
  if (_kind != MediaKind::video || !_shape || _stopped || width <= 0 || height <= 0 || fps <= 0) return false;
  // The rate becomes a whole number of frames, at least one: 29.97 turns into 30.
  QString caps = QStringLiteral("video/x-raw,framerate=%1/1").arg(std::max(1L, std::lround(fps)));
  // The size before the scaler: the source's own, which the new limits are taken from.
  const int sourceWidth = _observed->sourceWidth;
  const int sourceHeight = _observed->sourceHeight;
  // Limits only shrink the picture. Both sides use the smaller of the two ratios, which keeps the
  // shape: a 1440x1080 source limited to 1280x720 has ratios 0.89 and 0.67 and becomes 960x720.
  // When the source already fits, or its size is not known yet, only the frame rate is
  // constrained.
  if (sourceWidth > 0 && sourceHeight > 0 && (sourceWidth > width || sourceHeight > height)) {
    const double factor = std::min(static_cast<double>(width) / sourceWidth, static_cast<double>(height) / sourceHeight);
    // Rounded to even numbers, at least 2, because I420 halves the chroma planes in both
    // directions.
    const auto even = [factor](int size) { return std::max(2, static_cast<int>(std::lround(size * factor / 2)) * 2); };
    caps += QStringLiteral(",width=%1,height=%2,pixel-aspect-ratio=1/1").arg(even(sourceWidth)).arg(even(sourceHeight));
  }
  // The filter keeps its own reference, so the temporary caps may be released at the end of this
  // statement.
  g_object_set(_shape, "caps", capsFrom(caps.toUtf8().constData()).get(), nullptr);
  return true;
}

void GstLocalTrack::addRenderer(VideoRenderer* renderer) {
  // There is no hub on an audio track, and none after stop(), which hands it to the retirement;
  // both cases do nothing.
  if (_hub) _hub->add(renderer);
}

void GstLocalTrack::removeRenderer(VideoRenderer* renderer) {
  if (_hub) _hub->remove(renderer);
}

// Connections with equal settings share one encoder, counted in users, so the work is done once
// for all of them. The returned pointer stays valid until the last matching releaseEncoder or the
// end of the track. Elements are built and started first, and the branch joins the tee last.
EncoderBranch* GstLocalTrack::acquireEncoder(const EncoderKey& key) {
  for (EncoderBranch& branch : _encoders) {
    if (branch.key == key) {
      ++branch.users;
      // The new receiver needs a key frame to start from.
      if (_kind == MediaKind::video) requestKeyFrame(branch.encoder);
      return &branch;
    }
  }
  // A matching encoder is still handed out after a stop; only a new one needs a pad on the
  // capture's tee, which is going.
  if (_stopped) throw WebRtcError(QStringLiteral("a faixa foi encerrada"));
  EncoderBranch branch;
  branch.key = key;
  branch.users = 1;
  std::vector<GstElement*>& e = branch.elements;
  // Gives the encoder a thread of its own. One that falls behind loses its oldest input here
  // instead of holding up the tee and the other branches.
  e.push_back(leakyQueue(_kind == MediaKind::audio ? 10 : 2));
  double pixelsPerSecond = 0;
  if (_kind == MediaKind::audio) {
    e.push_back(makeElement("audioconvert"));
    e.push_back(makeElement("audioresample"));
  } else {
    e.push_back(makeElement("videoscale"));
    GstElement* rate = makeElement("videorate");
    // Frames may be dropped to meet the maximum rate but are never duplicated to fill gaps.
    g_object_set(rate, "drop-only", TRUE, nullptr);
    if (key.parameters.maxFramerate && *key.parameters.maxFramerate > 0) {
      setArg(rate, "max-rate", QString::number(static_cast<int>(std::lround(*key.parameters.maxFramerate))));
    }
    e.push_back(rate);
    e.push_back(makeElement("videoconvert"));
    QString caps = QStringLiteral("video/x-raw,format=I420");
    const double scale = key.parameters.scaleResolutionDownBy.value_or(1.0);
    int width = _observed->width;
    int height = _observed->height;
    if (scale > 1.0 && width > 0 && height > 0) {
      // Even sizes again, for I420: 1280x720 scaled down by 1.5 becomes 854x480, where plain
      // division would give a width of 853.
      const auto even = [scale](int size) { return std::max(2, static_cast<int>(std::lround(size / scale / 2)) * 2); };
      width = even(width);
      height = even(height);
      caps += QStringLiteral(",width=%1,height=%2").arg(width).arg(height);
    }
    e.push_back(capsFilter(caps.toUtf8().constData()));
    double fps = _observed->fps;
    if (key.parameters.maxFramerate && *key.parameters.maxFramerate > 0) {
      // The lower of the capture's rate and the limit applies, or whichever one is known. With
      // neither known the product below is 0, and encoderThreads falls back to 2. A 1280x720
      // capture limited to 15 frames is half a share and gets 1 thread.
      fps = fps > 0 ? std::min(fps, *key.parameters.maxFramerate) : *key.parameters.maxFramerate;
    }
    pixelsPerSecond = fps > 0 ? static_cast<double>(width) * height * fps : 0;
  }
  branch.encoder = makeElement(key.codec->encoder);
  configureEncoder(branch.encoder, key, pixelsPerSecond);
  e.push_back(branch.encoder);
  if (QLatin1String(key.codec->encodingName) == QLatin1String("H264")) {
    e.push_back(makeElement("h264parse"));
  }
  branch.tee = makeElement("tee");
  // The encoder must keep running while no connection is linked to this tee.
  g_object_set(branch.tee, "allow-not-linked", TRUE, nullptr);
  e.push_back(branch.tee);
  const CallPipeline::Changing changing(*_pipeline);
  GstBin* bin = _pipeline->bin();
  for (GstElement* element : e) gst_bin_add(bin, element);
  for (std::size_t i = 1; i < e.size(); ++i) {
    if (!gst_element_link(e[i - 1], e[i])) {
      // Nothing has been attached to the capture or stored in _encoders yet, so emptying the bin
      // undoes everything. Elements have to be in the NULL state before their last reference goes.
      for (GstElement* element : e) {
        gst_element_set_state(element, GST_STATE_NULL);
        gst_bin_remove(bin, element);
      }
      throw WebRtcError(QStringLiteral("não foi possível montar o codificador %1")
                            .arg(QLatin1String(key.codec->encodingName)));
    }
  }
  // The whole branch is started before it is linked to the live tee. A buffer pushed into a pad
  // that is not active yet would come back as a flow error to the capture.
  for (auto it = e.rbegin(); it != e.rend(); ++it) gst_element_sync_state_with_parent(*it);
  branch.inputPad = gst_element_request_pad_simple(_tee, "src_%u");
  GstPad* queueSink = gst_element_get_static_pad(e.front(), "sink");
  gst_pad_link(branch.inputPad, queueSink);
  gst_object_unref(queueSink);
  _encoders.push_back(std::move(branch));
  return &_encoders.back();
}

void GstLocalTrack::releaseEncoder(EncoderBranch* branch) {
  // Other connections still use the encoder until the count reaches zero.
  if (--branch->users > 0) return;
  // An encoder may be in the middle of a frame: its thread is joined on a worker, as the
  // capture's are.
  Retirement retirement;
  retirement.pipeline = _pipeline;
  // Already null when stop() ran first and passed the pad on. Otherwise the branch is unlinked
  // here, so no new frames arrive while the worker stops it.
  if (branch->inputPad) {
    GstPad* peer = gst_pad_get_peer(branch->inputPad);
    if (peer) {
      gst_pad_unlink(branch->inputPad, peer);
      gst_object_unref(peer);
    }
    retirement.requestPads.emplace_back(GST_ELEMENT(gst_object_ref(_tee)), branch->inputPad);
  }
  for (GstElement* e : branch->elements) retirement.elements.push_back(GST_ELEMENT(gst_object_ref(e)));
  Teardown::retire(std::move(retirement));
  // Destroys the branch, so the caller's pointer is dead after this call. The elements live on
  // through the references given to the retirement.
  _encoders.remove_if([branch](const EncoderBranch& b) { return &b == branch; });
}

// --- GstRemoteTrack -----------------------------------------------------------------------

GstRemoteTrack::GstRemoteTrack(std::shared_ptr<CallPipeline> pipeline, MediaKind kind, QString id,
                               std::shared_ptr<std::atomic<bool>> verified)
    : _pipeline(std::move(pipeline)),
      _kind(kind),
      _id(std::move(id)),
      _decoded(std::make_shared<Decoded>(kind, std::move(verified))) {}

GstRemoteTrack::~GstRemoteTrack() { release(); }

void GstRemoteTrack::connect(GstPad* source, const CodecSpec& codec) {
  // This is the member list itself, not a copy: when a link fails and connect() throws, release()
  // finds the elements and removes them.
  std::vector<GstElement*>& e = _elements;
  e.push_back(makeElement(codec.depayloader));
  if (QLatin1String(codec.encodingName) == QLatin1String("H264")) e.push_back(makeElement("h264parse"));
  e.push_back(makeElement(codec.decoder));
  GstElement* measured = nullptr;
  GstElement* gate = nullptr;
  GstElement* appsink = nullptr;
  if (_kind == MediaKind::audio) {
    e.push_back(makeElement("audioconvert"));
    e.push_back(makeElement("audioresample"));
    // No queue before the mixer: the jitter buffer already pushes from a thread of its own, and
    // one more thread per participant only added wake-ups.
    measured = capsFilter("audio/x-raw,format=S16LE,rate=48000");
    e.push_back(measured);
  } else {
    // Still the decoder at this moment. Probing its output, ahead of the queue and the valve, lets
    // the height be known and the verified check apply even when nobody watches.
    measured = e.back();
    e.push_back(leakyQueue(2));
    gate = makeElement("valve");
    g_object_set(gate, "drop", TRUE, nullptr);
    e.push_back(gate);
    e.push_back(makeElement("videoconvert"));
    e.push_back(capsFilter("video/x-raw,format=I420"));
    appsink = makeElement("appsink");
    e.push_back(appsink);
  }
  GstBin* bin = _pipeline->bin();
  for (GstElement* element : e) gst_bin_add(bin, element);
  for (std::size_t i = 1; i < e.size(); ++i) {
    if (!gst_element_link(e[i - 1], e[i])) throw WebRtcError(QStringLiteral("não foi possível montar o decodificador"));
  }
  // The hub exists before any data can flow, since the source pad is linked last.
  if (appsink) _hub = std::make_unique<VideoFrameHub>(appsink, gate);
  GstPad* measuredSrc = gst_element_get_static_pad(measured, "src");
  // Added before the source is linked, so no decoded buffer can pass unchecked. As with the local
  // track, the probe owns a shared pointer and may outlive this object.
  gst_pad_add_probe(measuredSrc,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                 GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    onDecoded, new std::shared_ptr<Decoded>(_decoded),
                    [](gpointer data) { delete static_cast<std::shared_ptr<Decoded>*>(data); });
  gst_object_unref(measuredSrc);
  if (_kind == MediaKind::audio) {
    _mixerPad = _pipeline->requestMixerPad();
    GstPad* queueSrc = gst_element_get_static_pad(e.back(), "src");
    gst_pad_link(queueSrc, _mixerPad);
    gst_object_unref(queueSrc);
  }
  for (auto it = e.rbegin(); it != e.rend(); ++it) gst_element_sync_state_with_parent(*it);
  GstPad* depaySink = gst_element_get_static_pad(e.front(), "sink");
  // Linked last, once everything downstream is in place and started, because the received stream
  // may already be flowing.
  const GstPadLinkReturn linked = gst_pad_link(source, depaySink);
  gst_object_unref(depaySink);
  if (linked != GST_PAD_LINK_OK) throw WebRtcError(QStringLiteral("não foi possível ligar a mídia recebida"));
}

// Stops everything on the calling thread, so it can block until the decoder's thread has finished.
// A second call, or one after retireInto, finds nothing left to do.
void GstRemoteTrack::release() {
  GstBin* bin = _pipeline->bin();
  for (GstElement* e : _elements) {
    // Locked so that a state change of the whole pipeline cannot start the element again between
    // here and its removal.
    gst_element_set_locked_state(e, TRUE);
    gst_element_set_state(e, GST_STATE_NULL);
  }
  // Only now: until the elements stopped, the decoder's thread could be inside the hub.
  _hub.reset();
  if (_mixerPad) {
    _pipeline->releaseMixerPad(_mixerPad);
    _mixerPad = nullptr;
  }
  // Removal drops the bin's reference, so the pointers in _elements must not be used afterwards.
  for (GstElement* e : _elements) gst_bin_remove(bin, e);
  _elements.clear();
}

// The counterpart of release() for leaving the stopping to a Retirement: elements, hub and mixer
// pad all move over, and the destructor then has nothing to stop.
void GstRemoteTrack::retireInto(Retirement& retirement) {
  for (GstElement* e : _elements) retirement.elements.push_back(GST_ELEMENT(gst_object_ref(e)));
  _elements.clear();
  if (_hub) retirement.afterStopped.push_back(std::shared_ptr<VideoFrameHub>(std::move(_hub)));
  if (_mixerPad) {
    // The parent lookup returns a reference to the mixer, matching the one stop() takes on its tee
    // for each request pad.
    retirement.requestPads.emplace_back(gst_pad_get_parent_element(_mixerPad), _mixerPad);
    _mixerPad = nullptr;
  }
}

GstPadProbeReturn GstRemoteTrack::onDecoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  Decoded& self = **static_cast<std::shared_ptr<Decoded>*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      if (self.kind == MediaKind::video) {
        // The helper stores width and height together; the width is not needed here and is
        // dropped.
        std::atomic<int> width{0};
        readVideoSize(caps, width, self.height);
      } else {
        self.height = channelsOf(caps);  // audio keeps its channel count here
      }
    }
    // Caps and other events pass even before the peer is verified, so the elements downstream have
    // agreed on a format by the time buffers are let through.
    return GST_PAD_PROBE_OK;
  }
  // Nothing from a peer whose certificate did not match its signed description is played.
  if (!self.verified->load() || !self.enabled) return GST_PAD_PROBE_DROP;
  // Reached only by buffers that will be played, so a disabled or unverified peer does not move
  // the level meter.
  if (self.kind == MediaKind::audio) {
    feedMeter(GST_PAD_PROBE_INFO_BUFFER(info), self.height.load(), self.meter);
  }
  return GST_PAD_PROBE_OK;
}

std::optional<int> GstRemoteTrack::height() const {
  // Audio keeps its channel count in this field, so the kind has to be checked before it is read
  // as a height.
  if (_kind != MediaKind::video || _decoded->height == 0) return std::nullopt;
  return _decoded->height.load();
}

void GstRemoteTrack::addRenderer(VideoRenderer* renderer) {
  // The hub is there for video between connect() and release() or retireInto(); at other times the
  // call has no effect.
  if (_hub) _hub->add(renderer);
}

void GstRemoteTrack::removeRenderer(VideoRenderer* renderer) {
  if (_hub) _hub->remove(renderer);
}

}  // namespace brindamel::webrtc::gst
