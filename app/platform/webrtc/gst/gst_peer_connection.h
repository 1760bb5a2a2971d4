// One connection of a call: a webrtcbin in the call's pipeline (max-bundle).
//
// It adds what webrtcbin 1.22 and libnice 0.1.21 leave out:
// - the peer's DTLS certificate is checked against the fingerprint of its description: nothing
//   is sent to it and nothing it sends is played before that, and a mismatch fails the
//   connection for good;
// - a connected link that hears nothing for the silence time-out reports disconnected, and
//   connected again when packets return (there are no ICE consent checks); the watch starts
//   with the peer's first RTP or RTCP packet;
// - sending follows the slot's track and parameters without renegotiation: the slot takes its
//   encoded stream from an encoder branch of the track, shared with every link that asks for
//   the same codec and parameters.
// ICE restarts are not available (StackCapabilities::iceRestart is false).
#pragma once

#include "platform/webrtc/gst/gst_call_pipeline.h"
#include "platform/webrtc/gst/gst_ice_servers.h"
#include "platform/webrtc/gst/gst_media_track.h"
#include "platform/webrtc/gst/gst_support.h"
#include "platform/webrtc/peer_connection.h"

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace brindamel::webrtc::gst {

class GstPeerConnection final : public PeerConnection {
  Q_OBJECT

 public:
  // Throws WebRtcError when webrtcbin cannot be made.
  GstPeerConnection(std::shared_ptr<CallPipeline> pipeline, PeerConnectionConfig config);
  ~GstPeerConnection() override;

  int addTransceiver(MediaKind kind) override;
  QList<TransceiverInfo> transceivers() const override;
  void setDirection(int transceiver, TransceiverDirection direction) override;
  void setCodecPreferences(int transceiver, QList<CodecCapability> codecs) override;
  void setTrack(int transceiver, std::shared_ptr<MediaTrack> track) override;
  std::shared_ptr<MediaTrack> track(int transceiver) const override;
  void setSendParameters(int transceiver, SendParameters parameters) override;
  SendParameters sendParameters(int transceiver) const override;

  QCoro::Task<SessionDescription> createOffer(OfferOptions options) override;
  QCoro::Task<SessionDescription> createAnswer() override;
  QCoro::Task<void> setLocalDescription(SessionDescription description) override;
  QCoro::Task<void> setRemoteDescription(SessionDescription description) override;
  QCoro::Task<void> addIceCandidate(IceCandidate candidate) override;

  SignalingState signalingState() const override;
  PeerConnectionState connectionState() const override { return _reported; }
  std::optional<QString> remoteDescription() const override;

  QCoro::Task<ConnectionStats> stats() override;
  bool identityRejected() const override { return _certificateFailed; }
  void close() override;

  // Drops every packet that arrives, as a vanished peer would; for tests of the silence watch.
  void setDropIncomingForTesting(bool drop) { _shared->dropIncoming = drop; }
  // The codec a transceiver sends with, once negotiated ("OPUS", "VP8", ...).
  QString sendingCodecForTesting(int transceiver) const;
  // The state its streaming threads share, to see that it goes once they let go.
  std::weak_ptr<const void> sharedStateForTesting() const { return _shared; }

 private:
  // State that streaming threads touch; it outlives the connection while they hold it.
  struct Shared {
    explicit Shared(GstPeerConnection* target) : owner(target), poster(target) {}
    GstPeerConnection* owner;  // used only by functions the poster runs
    UiPoster poster;
    std::atomic<qint64> lastReceivedMs{0};
    std::atomic<quint64> bytesReceived{0};
    std::atomic<bool> dropIncoming{false};
    std::atomic<bool> mediaSeen{false};  // RTP or RTCP came, not only the handshake
    std::shared_ptr<std::atomic<bool>> verified = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex;
    QElapsedTimer clock;
    QString lastRemoteSdp;  // the remote description the received streams belong to
    std::shared_ptr<CallPipeline> pipeline;
    int remoteSerial = 0;
    std::vector<std::shared_ptr<GstRemoteTrack>> remoteTracks;
    // The receive watches, each holding this state: the webrtcbin's own objects may outlive the
    // connection by far, so the watches are taken off at close rather than left to them.
    std::vector<std::pair<GstPad*, gulong>> probes;
    bool closing = false;
  };

  struct Slot {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    GstPad* sinkPad = nullptr;
    MediaKind kind = MediaKind::audio;
    guint ssrc = 0;
    std::shared_ptr<GstLocalTrack> track;
    SendParameters parameters;
    // What is wired now.
    const CodecSpec* codec = nullptr;
    int payloadType = -1;
    GstElement* queue = nullptr;
    GstElement* payloader = nullptr;
    std::shared_ptr<GstLocalTrack> wiredTrack;
    EncoderBranch* branch = nullptr;
    GstPad* branchPad = nullptr;
  };

  static void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data);
  static void onConnectionState(GObject*, GParamSpec*, gpointer data);
  static void onPadAdded(GstElement*, GstPad* pad, gpointer data);
  static void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data);
  static void _watchElement(const std::shared_ptr<Shared>& shared, GstElement* element);
  static GstPadProbeReturn onIncoming(GstPad*, GstPadProbeInfo* info, gpointer data);

  Slot& _slot(int transceiver);
  const Slot& _slot(int transceiver) const;
  void _addSlot(MediaKind kind, int padSerial);
  void _adoptTransceivers();
  void _wire(Slot& slot);
  void _unwire(Slot& slot, bool keepChain);
  void _onNegotiated();
  void _updateState();
  void _checkCertificate();
  QString _descriptionText(const char* property) const;
  QCoro::Task<SessionDescription> _create(const char* action);
  QCoro::Task<void> _apply(const char* action, SessionDescription description);

  std::shared_ptr<CallPipeline> _pipeline;
  std::shared_ptr<Shared> _shared;
  GstElement* _webrtc = nullptr;
  GObjectPtr<GObject> _agent;  // libnice's agent, for the selected path
  std::vector<Slot> _slots;
  GstWebRTCPeerConnectionState _raw = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  PeerConnectionState _reported = PeerConnectionState::created;
  bool _certificateFailed = false;
  QTimer _watch;
  bool _closed = false;
};

}  // namespace brindamel::webrtc::gst
