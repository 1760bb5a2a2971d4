// A WebRTC stack without media or network, for tests of call logic. Connections record what the
// call asks of them and make descriptions that carry ICE credentials and a fingerprint of their
// own; the test raises their events (candidates, states, tracks) and chooses their statistics
// and failures.
#pragma once

#include "platform/webrtc/webrtc_stack.h"

#include <QPointer>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace brindamel::testing {

// A track that only holds flags and a list of renderers; no media flows. The same class serves
// captured tracks and, after setRemote(true), tracks the test presents as coming from the other
// side.
class FakeMediaTrack final : public webrtc::MediaTrack {
 public:
  // Height is left empty when there is none to report, as for the microphone track.
  FakeMediaTrack(QString id, webrtc::MediaKind kind, std::optional<int> height = {})
      : _id(std::move(id)), _kind(kind), _height(height) {}

  QString id() const override { return _id; }
  webrtc::MediaKind kind() const override { return _kind; }
  bool isRemote() const override { return _remote; }
  void setEnabled(bool enabled) override { _enabled = enabled; }
  bool enabled() const override { return _enabled; }
  // Nothing clears this flag again, and stopping leaves the enabled flag as it was.
  void stop() override { _stopped = true; }
  bool stopped() const override { return _stopped; }
  std::optional<int> height() const override { return _height; }
  void addRenderer(webrtc::VideoRenderer* renderer) override { renderers.push_back(renderer); }
  // Takes out every entry for this renderer, so one removal undoes several additions of the same
  // one. Removing an unknown renderer does nothing.
  void removeRenderer(webrtc::VideoRenderer* renderer) override { std::erase(renderers, renderer); }

  void setRemote(bool remote) { _remote = remote; }
  // Not owned: a renderer must be removed before it is destroyed, or a dangling pointer stays
  // here.
  std::vector<webrtc::VideoRenderer*> renderers;

 private:
  QString _id;
  webrtc::MediaKind _kind;
  std::optional<int> _height;
  bool _enabled = true;
  bool _stopped = false;
  bool _remote = false;
};

class FakePeerConnection final : public webrtc::PeerConnection {
  Q_OBJECT

 public:
  // The operations that can be made to fail through failNext. The synchronous setters are not
  // among them and throw only for bad arguments.
  enum class Operation { createOffer, createAnswer, setLocalDescription, setRemoteDescription,
                         addIceCandidate, stats };

  // What the call last set on a transceiver, kept so that the test can compare it. Locally added
  // ones start as sendRecv, those created from a remote offer as recvOnly.
  struct Transceiver {
    webrtc::TransceiverInfo info;
    webrtc::TransceiverDirection direction = webrtc::TransceiverDirection::sendRecv;
    QList<webrtc::CodecCapability> codecPreferences;
    std::shared_ptr<webrtc::MediaTrack> track;
    webrtc::SendParameters parameters;
  };

  FakePeerConnection(webrtc::PeerConnectionConfig config, bool iceRestart, int serial);

  int addTransceiver(webrtc::MediaKind kind) override;
  QList<webrtc::TransceiverInfo> transceivers() const override;
  void setDirection(int transceiver, webrtc::TransceiverDirection direction) override;
  void setCodecPreferences(int transceiver, QList<webrtc::CodecCapability> codecs) override;
  void setTrack(int transceiver, std::shared_ptr<webrtc::MediaTrack> track) override;
  std::shared_ptr<webrtc::MediaTrack> track(int transceiver) const override;
  void setSendParameters(int transceiver, webrtc::SendParameters parameters) override;
  webrtc::SendParameters sendParameters(int transceiver) const override;

  QCoro::Task<webrtc::SessionDescription> createOffer(OfferOptions options) override;
  QCoro::Task<webrtc::SessionDescription> createAnswer() override;
  QCoro::Task<void> setLocalDescription(webrtc::SessionDescription description) override;
  QCoro::Task<void> setRemoteDescription(webrtc::SessionDescription description) override;
  QCoro::Task<void> addIceCandidate(webrtc::IceCandidate candidate) override;

  webrtc::SignalingState signalingState() const override { return _signaling; }
  webrtc::PeerConnectionState connectionState() const override { return _state; }
  std::optional<QString> remoteDescription() const override { return _remote; }
  QCoro::Task<webrtc::ConnectionStats> stats() override;
  bool identityRejected() const override { return rejectIdentity; }
  void close() override;

  // Test side.
  bool rejectIdentity = false;
  // The only source of candidates, since the generated descriptions contain none. Unlike
  // raiseState, it emits after close too.
  void raiseCandidate(webrtc::IceCandidate candidate) { emit iceCandidate(std::move(candidate)); }
  void raiseState(webrtc::PeerConnectionState state);
  // Only emits the signal. The track is not stored on the transceiver, so track() does not return
  // it, and the index is passed on unchecked.
  void raiseRemoteTrack(int transceiver, std::shared_ptr<webrtc::MediaTrack> track) {
    emit remoteTrack(transceiver, std::move(track));
  }
  // The next call of `operation` throws WebRtcError.
  void failNext(Operation operation) { _failing.push_back(operation); }

  // Kept as the call supplied it, for the test to inspect.
  const webrtc::PeerConnectionConfig config;
  // A bad index throws std::out_of_range here, not WebRtcError. Don't hold the reference across
  // addTransceiver or a remote offer, as growing the vector can move its elements.
  const Transceiver& transceiver(int index) const { return _transceivers.at(static_cast<std::size_t>(index)); }
  bool closed() const { return _closed; }
  // Empty until setLocalDescription has succeeded; making an offer or answer is not enough.
  std::optional<webrtc::SessionDescription> localDescription() const { return _local; }
  std::vector<webrtc::IceCandidate> addedCandidates;
  // True where the offer asked for an ICE restart: a first offer followed by a restart leaves
  // false, true.
  std::vector<bool> offerIceRestarts;  // one entry per offer made
  // Returned unchanged by each stats() call until the test replaces it.
  webrtc::ConnectionStats nextStats;

 private:
  void _maybeFail(Operation operation);
  QString _description(const char* kind) const;

  const bool _iceRestart;
  const int _serial;
  // Counts the restart offers made by this connection. Answers carry the current value as well.
  int _ufragGeneration = 0;
  // Grows only at the end, which keeps each position equal to the info.index stored in it.
  std::vector<Transceiver> _transceivers;
  // Failures still to be delivered. Duplicates are kept, one for each call that should fail.
  std::vector<Operation> _failing;
  // Goes from stable to haveLocalOffer or haveRemoteOffer and back to stable once the answer is
  // set. After close it stays closed unless written again, and the description setters refuse to
  // run by then.
  webrtc::SignalingState _signaling = webrtc::SignalingState::stable;
  webrtc::PeerConnectionState _state = webrtc::PeerConnectionState::created;
  std::optional<webrtc::SessionDescription> _local;
  std::optional<QString> _remote;
  bool _closed = false;
};

// Stack and device list are one object, so the reference from mediaDevices() is valid only as long
// as the stack itself.
class FakeWebRtcStack final : public webrtc::WebRtcStack, public webrtc::MediaDevices {
 public:
  webrtc::StackCapabilities capabilities() const override { return stackCapabilities; }
  std::unique_ptr<webrtc::PeerConnection> createPeerConnection(webrtc::PeerConnectionConfig config) override;
  webrtc::MediaDevices& mediaDevices() override { return *this; }
  QList<webrtc::CodecCapability> receiverCapabilities(webrtc::MediaKind kind) const override;

  QCoro::Task<std::shared_ptr<webrtc::MediaTrack>> openMicrophone(webrtc::AudioCaptureOptions options) override;
  QCoro::Task<std::shared_ptr<webrtc::MediaTrack>> openCamera(webrtc::CameraCaptureOptions options) override;
  QCoro::Task<std::shared_ptr<webrtc::MediaTrack>> openScreen(webrtc::ScreenCaptureOptions options) override;
  QCoro::Task<QList<webrtc::DesktopSource>> desktopSources() override { co_return sources; }
  bool screenCaptureSupported() const override { return screenSupported; }

  // Connections made so far, oldest first (null once destroyed).
  std::vector<QPointer<FakePeerConnection>> connections;
  // Null when nothing was created yet, and also when the newest connection has been destroyed,
  // even if an older one is still alive.
  FakePeerConnection* lastConnection() const { return connections.empty() ? nullptr : connections.back().data(); }

  webrtc::StackCapabilities stackCapabilities;
  // Handed out in this order as the receiver's video capabilities. The rtx entry is a
  // retransmission format and not a picture codec, so code that ranks codecs meets both sorts.
  QList<webrtc::CodecCapability> videoCodecs = {{QStringLiteral("video/H264"), 90000, 0},
                                                {QStringLiteral("video/VP8"), 90000, 0},
                                                {QStringLiteral("video/rtx"), 90000, 0},
                                                {QStringLiteral("video/VP9"), 90000, 0}};
  // These failure switches stay on until the test turns them off, unlike failNext, which is used
  // up by a single call.
  bool failCapabilities = false;
  bool failMicrophone = false;
  bool failCamera = false;
  bool failScreen = false;
  bool screenSupported = true;
  QList<webrtc::DesktopSource> sources;
  // What was asked of each capture, last first.
  std::optional<webrtc::AudioCaptureOptions> lastMicrophoneOptions;
  std::optional<webrtc::CameraCaptureOptions> lastCameraOptions;
  std::optional<webrtc::ScreenCaptureOptions> lastScreenOptions;
  // Weak, so the list does not keep tracks alive, and an expired entry shows that the call has let
  // go of its track.
  std::vector<std::weak_ptr<FakeMediaTrack>> openedTracks;
  // A camera that takes `delay` (real time) to open, as a device still let go of by an earlier
  // capture does; `opening` counts the opens under way. Each open holds the gate until it returns.
  struct SlowOpen {
    std::chrono::milliseconds delay{0};
    int opening = 0;
  };
  // When null, the camera opens at once. Replacing it affects later opens only, since those under
  // way hold the old gate.
  std::shared_ptr<SlowOpen> slowCamera;

 private:
  // Raised before use, so the first connection gets 1 and a microphone opened next is "mic-2".
  int _serial = 0;
  // Owned by the stack alone, so weak pointers to it expire when the stack is destroyed. Only its
  // lifetime is used, never the value.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace brindamel::testing
