#include "platform/webrtc/gst/gst_call_pipeline.h"

#include "platform/webrtc/gst/gst_support.h"
#include "platform/webrtc/webrtc_types.h"

#include <QCoreApplication>
#include <QDebug>

namespace brindamel::webrtc::gst {
namespace {

std::atomic<int> gPipelineSerial{0};

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  auto* pipeline = static_cast<GstElement*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      GError* raw = nullptr;
      gst_message_parse_error(message, &raw, nullptr);
      const ErrorPtr error(raw);
      qDebug().noquote() << "[Chamada] GStreamer:" << GST_OBJECT_NAME(GST_MESSAGE_SRC(message))
                         << lastErrorText(error.get());
      break;
    }
    case GST_MESSAGE_LATENCY:
      // Connections and captures come and go while the call runs. Not from this thread: it may
      // hold the locks that recalculating takes.
      if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, [held = adoptRef(GST_ELEMENT(gst_object_ref(pipeline)))] {
          gst_bin_recalculate_latency(GST_BIN(held.get()));
        }, Qt::QueuedConnection);
      }
      break;
    default:
      break;
  }
  // A message dropped here is this handler's to free; each one holds its element, and through
  // it the whole pipeline.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace

CallPipeline::CallPipeline(GstStackOptions options) : _options(std::move(options)) {
  const int serial = ++gPipelineSerial;
  _pipeline = gst_pipeline_new(QStringLiteral("call-%1").arg(serial).toUtf8().constData());
  _echoProbeName = QStringLiteral("call-%1-echo").arg(serial);
  GstBus* bus = gst_element_get_bus(_pipeline);
  gst_bus_set_sync_handler(bus, onBusMessage, _pipeline, nullptr);
  gst_object_unref(bus);

  // A live silent input keeps the mixer running, and the echo canceller fed, before anyone is
  // heard. In blocks of 60 ms, as peers' packets come: the mixer cuts them to its own size, and
  // once someone is heard its latency is their jitter buffer's, far above this.
  GstElement* silence = makeElement("audiotestsrc");
  g_object_set(silence, "wave", 4 /* silence */, "is-live", TRUE, "samplesperbuffer", 2880, nullptr);
  // Blocks of 20 ms: 10 ms ones ran the mixer, the echo probe and the sink twice as often for
  // nothing, and longer ones would delay what is played.
  _mixer = makeElement("audiomixer");
  g_object_set(_mixer, "output-buffer-duration", G_GUINT64_CONSTANT(20000000), nullptr);
  GstElement* mixCaps = makeElement("capsfilter");
  g_object_set(mixCaps, "caps", capsFrom("audio/x-raw,format=S16LE,rate=48000,channels=2").get(), nullptr);
  GstElement* convert = makeElement("audioconvert");
  GstElement* resample = makeElement("audioresample");
  GstElement* sink = nullptr;
  if (_options.silentPlayback) {
    sink = makeElement("fakesink");
    g_object_set(sink, "sync", TRUE, "async", FALSE, nullptr);
  } else {
    sink = makeElement("autoaudiosink");
    g_object_set(sink, "async-handling", TRUE, nullptr);
  }
  gst_bin_add_many(bin(), silence, _mixer, mixCaps, nullptr);
  if (!gst_element_link_many(silence, _mixer, mixCaps, nullptr)) {
    throw WebRtcError(QStringLiteral("não foi possível montar o mixer de reprodução"));
  }
  GstElement* last = mixCaps;
  if (GstElementFactory* echoProbe = gst_element_factory_find("webrtcechoprobe")) {
    gst_object_unref(echoProbe);
    GstElement* probe = makeElement("webrtcechoprobe", _echoProbeName.toUtf8().constData());
    gst_bin_add(bin(), probe);
    gst_element_link(last, probe);
    last = probe;
  }
  gst_bin_add_many(bin(), convert, resample, sink, nullptr);
  if (!gst_element_link_many(last, convert, resample, sink, nullptr)) {
    throw WebRtcError(QStringLiteral("não foi possível montar a reprodução"));
  }
  if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    throw WebRtcError(QStringLiteral("a mídia da chamada não inicia"));
  }
}

CallPipeline::~CallPipeline() {
  stop();
  GstBus* bus = gst_element_get_bus(_pipeline);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(_pipeline);
}

GstPad* CallPipeline::requestMixerPad() { return gst_element_request_pad_simple(_mixer, "sink_%u"); }

void CallPipeline::releaseMixerPad(GstPad* pad) {
  gst_element_release_request_pad(_mixer, pad);
  gst_object_unref(pad);
}

std::shared_ptr<void> CallPipeline::claimEchoProbe() {
  if (!_echoClaim.expired()) return nullptr;
  auto claim = std::make_shared<int>(0);
  _echoClaim = claim;
  return claim;
}

QString CallPipeline::uniqueName(const char* prefix) {
  return QStringLiteral("%1-%2").arg(QLatin1String(prefix)).arg(++_serial);
}

void CallPipeline::stop() { gst_element_set_state(_pipeline, GST_STATE_NULL); }

}  // namespace brindamel::webrtc::gst
