// The GStreamer pipeline of one call: every capture, every connection and the call's one
// playback mixer live in it.
#pragma once

#include "platform/webrtc/gst/gst_stack_options.h"

#include <gst/gst.h>

#include <QString>

#include <atomic>
#include <memory>

namespace brindamel::webrtc::gst {

class CallPipeline {
 public:
  // Builds and starts the pipeline with its playback chain. Throws WebRtcError.
  explicit CallPipeline(GstStackOptions options);
  ~CallPipeline();
  CallPipeline(const CallPipeline&) = delete;
  CallPipeline& operator=(const CallPipeline&) = delete;

  GstBin* bin() const { return GST_BIN(_pipeline); }
  const GstStackOptions& options() const { return _options; }
  // The name a voice-processing microphone gives its echo canceller to find the playback.
  const QString& echoProbeName() const { return _echoProbeName; }

  // A new input of the playback mixer; give it back with releaseMixerPad.
  GstPad* requestMixerPad();
  void releaseMixerPad(GstPad* pad);

  // A name unique in this pipeline, for elements of several connections and tracks.
  QString uniqueName(const char* prefix);

  void stop();

 private:
  GstStackOptions _options;
  GstElement* _pipeline = nullptr;
  GstElement* _mixer = nullptr;
  QString _echoProbeName;
  std::atomic<int> _serial{0};
};

}  // namespace brindamel::webrtc::gst
