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

  // The probe serves one echo canceller at a time. A canceller that starts while another holds
  // it fails its start, and GStreamer's canceller then never frees the speech processor that
  // start had already built. So a canceller is made only with this claim, and the claim is let
  // go only once that canceller has been brought to NULL. Empty while another claim lives.
  // UI thread only; the claim itself may be dropped on any thread.
  std::shared_ptr<void> claimEchoProbe();

  // A new input of the playback mixer; give it back with releaseMixerPad.
  GstPad* requestMixerPad();
  void releaseMixerPad(GstPad* pad);

  // A name unique in this pipeline, for elements of several connections and tracks.
  QString uniqueName(const char* prefix);

  void stop();

  // Held while elements join the running pipeline and start. Until a state change of the
  // whole pipeline has settled, GStreamer finishes it on a thread of its own, which also sets
  // the state of every child; a capture that this thread and that one start at once is left
  // without its device stream, silent for good. UI thread only: streaming threads must never
  // wait for it, since the pipeline's own changes wait for them.
  class Changing {
   public:
    explicit Changing(CallPipeline& pipeline) : _element(pipeline._pipeline) { GST_STATE_LOCK(_element); }
    ~Changing() { GST_STATE_UNLOCK(_element); }
    Changing(const Changing&) = delete;
    Changing& operator=(const Changing&) = delete;

   private:
    GstElement* _element;
  };

 private:
  GstStackOptions _options;
  GstElement* _pipeline = nullptr;
  GstElement* _mixer = nullptr;
  QString _echoProbeName;
  std::weak_ptr<void> _echoClaim;
  std::atomic<int> _serial{0};
};

}  // namespace brindamel::webrtc::gst
