// Tracks of the GStreamer stack. A local track is a capture chain ending in a tee; the
// connections that send it take their encoded stream from encoder branches of that tee, one
// branch per distinct set of send parameters, so links with equal parameters share an encoder.
// A remote track is the decoding chain of one received stream.
#pragma once

#include "platform/webrtc/gst/audio_meter.h"
#include "platform/webrtc/gst/gst_call_pipeline.h"
#include "platform/webrtc/gst/gst_codecs.h"
#include "platform/webrtc/gst/gst_teardown.h"
#include "platform/webrtc/media_track.h"

#include <gst/gst.h>

#include <QPointer>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace brindamel::webrtc::gst {

// Hands the frames of an appsink to the renderers of a track, on the UI thread.
class VideoFrameHub {
 public:
  // `appsink` receives I420 frames; `gate` is a valve that drops them while nobody watches.
  VideoFrameHub(GstElement* appsink, GstElement* gate);
  ~VideoFrameHub();

  void add(VideoRenderer* renderer);
  void remove(VideoRenderer* renderer);

 private:
  static GstFlowReturn onSample(GstElement* sink, gpointer data);
  void _deliver(GstSample* sample);

  GstElement* _gate;
  std::mutex _mutex;
  std::vector<QPointer<VideoRenderer>> _renderers;
  gulong _handler = 0;
  GstElement* _sink;
};

// What a connection asks of an encoder.
struct EncoderKey {
  const CodecSpec* codec = nullptr;
  SendParameters parameters;
  bool operator==(const EncoderKey&) const = default;
};

struct EncoderBranch {
  EncoderKey key;
  std::vector<GstElement*> elements;  // queue first, output tee last
  GstElement* encoder = nullptr;
  GstElement* tee = nullptr;
  GstPad* inputPad = nullptr;  // the request pad on the track's tee
  int users = 0;
};

class GstLocalTrack final : public MediaTrack {
 public:
  // The capture's scaler and the caps filter after it, which applyConstraints rewrites; both
  // elements of the chain.
  struct Shaper {
    GstElement* scaler = nullptr;
    GstElement* caps = nullptr;
  };

  // `chain` is the capture: a source first, raw media last. The track adds and links it.
  // `heldUntilStopped` is let go only once the chain's elements are down (an echo canceller's
  // claim on the playback's probe).
  GstLocalTrack(std::shared_ptr<CallPipeline> pipeline, MediaKind kind, std::vector<GstElement*> chain,
                std::optional<Shaper> shaper = std::nullopt, std::shared_ptr<void> heldUntilStopped = nullptr);
  ~GstLocalTrack() override;

  QString id() const override { return _id; }
  MediaKind kind() const override { return _kind; }
  bool isRemote() const override { return false; }
  void setEnabled(bool enabled) override;
  bool enabled() const override { return _observed->enabled; }
  void stop() override;
  bool stopped() const override { return _stopped; }
  std::optional<int> height() const override;
  bool applyConstraints(int width, int height, double fps) override;
  void addRenderer(VideoRenderer* renderer) override;
  void removeRenderer(VideoRenderer* renderer) override;

  // Frames per second of the capture as it now runs; 0 before its first frame.
  double framerate() const { return _observed->fps; }

  // The branch that encodes this track with `key`, made on first use. Throws WebRtcError.
  EncoderBranch* acquireEncoder(const EncoderKey& key);
  void releaseEncoder(EncoderBranch* branch);
  int encoderCount() const { return static_cast<int>(_encoders.size()); }

  // The capture has handed over media at least once.
  bool delivering() const { return _observed->delivering; }

  // A disabled microphone sends silence, and says so.
  std::optional<double> level() const {
    return _observed->enabled ? _observed->meter.level() : std::optional<double>(0.0);
  }

  // The capture's elements, source first; empty once stopped.
  const std::vector<GstElement*>& elementsForTesting() const { return _elements; }

 private:
  // What the capture's streaming threads report. They share it with the track, so that a
  // capture still winding down on a worker never reaches a track that has gone.
  struct Observed {
    explicit Observed(MediaKind k) : kind(k) {}
    const MediaKind kind;
    std::atomic<bool> enabled{true};
    std::atomic<bool> delivering{false};
    std::atomic<int> width{0};   // audio: the channel count
    std::atomic<int> height{0};
    std::atomic<double> fps{0};
    // The frames as the source gives them, before the scaler reshapes them.
    std::atomic<int> sourceWidth{0};
    std::atomic<int> sourceHeight{0};
    AudioMeter meter;
  };

  static GstPadProbeReturn onRaw(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn onSource(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  void _watch(GstElement* element, const char* padName, GstPadProbeCallback callback);

  std::shared_ptr<CallPipeline> _pipeline;
  const MediaKind _kind;
  QString _id;
  std::vector<GstElement*> _elements;
  GstElement* _control = nullptr;  // volume (audio) or valve (video)
  GstElement* _scaler = nullptr;
  GstElement* _shape = nullptr;
  GstElement* _tee = nullptr;
  GstPad* _previewPad = nullptr;
  std::unique_ptr<VideoFrameHub> _hub;
  std::list<EncoderBranch> _encoders;
  std::shared_ptr<Observed> _observed;
  std::shared_ptr<void> _heldUntilStopped;
  bool _stopped = false;
};

// One stream received from a peer, with its decoding chain.
class GstRemoteTrack final : public MediaTrack {
 public:
  GstRemoteTrack(std::shared_ptr<CallPipeline> pipeline, MediaKind kind, QString id,
                 std::shared_ptr<std::atomic<bool>> verified);
  ~GstRemoteTrack() override;

  // Builds the decoding chain behind `source` (a webrtcbin output pad). Throws WebRtcError.
  void connect(GstPad* source, const CodecSpec& codec);
  // Tears the chain down; the webrtcbin must be stopped already.
  void release();
  // Hands the chain to `retirement`, whose worker stops it after the webrtcbin that feeds it.
  // The track stays usable as an empty one.
  void retireInto(Retirement& retirement);

  QString id() const override { return _id; }
  MediaKind kind() const override { return _kind; }
  bool isRemote() const override { return true; }
  void setEnabled(bool enabled) override { _decoded->enabled = enabled; }
  bool enabled() const override { return _decoded->enabled; }
  void stop() override { _decoded->enabled = false; }
  bool stopped() const override { return false; }
  std::optional<int> height() const override;
  void addRenderer(VideoRenderer* renderer) override;
  void removeRenderer(VideoRenderer* renderer) override;

  const AudioMeter& meter() const { return _decoded->meter; }

 private:
  // What the decoding thread reads and writes; shared with it, so that a chain still stopping
  // on a worker never reaches a track that has gone.
  struct Decoded {
    Decoded(MediaKind k, std::shared_ptr<std::atomic<bool>> v) : kind(k), verified(std::move(v)) {}
    const MediaKind kind;
    const std::shared_ptr<std::atomic<bool>> verified;
    std::atomic<bool> enabled{true};
    std::atomic<int> height{0};  // audio: the channel count
    AudioMeter meter;
  };

  static GstPadProbeReturn onDecoded(GstPad* pad, GstPadProbeInfo* info, gpointer data);

  std::shared_ptr<CallPipeline> _pipeline;
  const MediaKind _kind;
  const QString _id;
  std::shared_ptr<Decoded> _decoded;
  std::vector<GstElement*> _elements;
  GstPad* _mixerPad = nullptr;
  std::unique_ptr<VideoFrameHub> _hub;
};

}  // namespace brindamel::webrtc::gst
