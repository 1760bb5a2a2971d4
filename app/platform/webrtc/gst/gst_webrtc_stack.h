// The GStreamer 1.22 WebRTC stack: one pipeline per call, one webrtcbin per connection, capture
// from the microphone (autoaudiosrc, through webrtcdsp for speech), the camera (v4l2src) and X11
// screens (ximagesrc), and one playback mixer per call that the echo canceller listens to.
#pragma once

#include "platform/webrtc/gst/gst_call_pipeline.h"
#include "platform/webrtc/gst/gst_stack_options.h"
#include "platform/webrtc/webrtc_stack.h"

#include <QRect>

#include <memory>
#include <optional>

namespace brindamel::webrtc::gst {

class GstLocalTrack;

class GstWebRtcStack final : public WebRtcStack, public MediaDevices {
 public:
  // Throws WebRtcError when GStreamer or one of its plug-ins is missing.
  explicit GstWebRtcStack(GstStackOptions options = {});
  ~GstWebRtcStack() override;

  // Initialises GStreamer once per process and loads the plug-ins a call uses; false when it
  // cannot. Blocks while it runs: on the UI thread, await prepare() first.
  static bool initialize();
  // Runs initialize() on a worker, once per process; every caller awaits the same run.
  static QCoro::Task<bool> prepare();
  static WebRtcStackFactory factory(GstStackOptions options = {});

  StackCapabilities capabilities() const override { return {/*iceRestart=*/false}; }
  std::unique_ptr<PeerConnection> createPeerConnection(PeerConnectionConfig config) override;
  MediaDevices& mediaDevices() override { return *this; }
  QList<CodecCapability> receiverCapabilities(MediaKind kind) const override;

  QCoro::Task<std::shared_ptr<MediaTrack>> openMicrophone(AudioCaptureOptions options) override;
  QCoro::Task<std::shared_ptr<MediaTrack>> openCamera(CameraCaptureOptions options) override;
  QCoro::Task<std::shared_ptr<MediaTrack>> openScreen(ScreenCaptureOptions options) override;
  QCoro::Task<QList<DesktopSource>> desktopSources() override;
  bool screenCaptureSupported() const override;

  // The capture area of a "screen:N" source in the display's own pixels, from the screens'
  // areas in that order; none for an unknown screen.
  static std::optional<QRect> screenArea(const QString& sourceId, const QList<QRect>& nativeScreens);
  // The areas of this program's screens in the display's own pixels.
  static QList<QRect> nativeScreenAreas();

  // Encoders now running for `track` (a track of this stack).
  static int encoderCountForTesting(const MediaTrack& track);
  // The call's pipeline, to see that it goes once the call is over.
  std::weak_ptr<const CallPipeline> pipelineForTesting() const { return _pipeline; }

 private:
  std::shared_ptr<CallPipeline> _pipeline;
  // Expires with the stack: a capture that was waiting to open learns that its call is over.
  std::shared_ptr<const bool> _alive = std::make_shared<const bool>(true);
};

}  // namespace brindamel::webrtc::gst
