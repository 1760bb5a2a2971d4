// PeerConnection: one WebRTC connection to one remote device.
#pragma once

#include "platform/webrtc/media_track.h"
#include "platform/webrtc/webrtc_types.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>

#include <memory>
#include <optional>

namespace brindamel::webrtc {

// Lives and signals on the UI thread: events the stack raises on its own threads are queued
// there. Asynchronous operations throw WebRtcError on failure. Transceivers are addressed by
// their index (TransceiverInfo::index); one track per transceiver.
class PeerConnection : public QObject {
  Q_OBJECT

 public:
  struct OfferOptions {
    bool iceRestart = false;  // refused (WebRtcError) when the stack cannot restart ICE
  };

  using QObject::QObject;
  ~PeerConnection() override = default;

  // Adds a send-and-receive transceiver (the offering side, before its first offer).
  virtual int addTransceiver(MediaKind kind) = 0;
  // The transceivers in creation order; on the answering side they appear with the remote offer.
  virtual QList<TransceiverInfo> transceivers() const = 0;
  virtual void setDirection(int transceiver, TransceiverDirection direction) = 0;

  // Preferred codecs of a transceiver, best first. Codecs the stack does not know (retransmission,
  // redundancy) are passed over; a list that names none it knows keeps all of the kind. Throws
  // WebRtcError for an unknown index.
  virtual void setCodecPreferences(int transceiver, QList<CodecCapability> codecs) = 0;

  // Replaces what the transceiver sends (none: nothing) without renegotiating. Throws
  // WebRtcError for an unknown index or a track this connection cannot send (another kind, or
  // not a local track of the same stack).
  virtual void setTrack(int transceiver, std::shared_ptr<MediaTrack> track) = 0;
  virtual std::shared_ptr<MediaTrack> track(int transceiver) const = 0;
  // Limits what the transceiver sends. Throws WebRtcError for an unknown index.
  virtual void setSendParameters(int transceiver, SendParameters parameters) = 0;
  virtual SendParameters sendParameters(int transceiver) const = 0;

  virtual QCoro::Task<SessionDescription> createOffer(OfferOptions options) = 0;
  virtual QCoro::Task<SessionDescription> createAnswer() = 0;
  virtual QCoro::Task<void> setLocalDescription(SessionDescription description) = 0;
  virtual QCoro::Task<void> setRemoteDescription(SessionDescription description) = 0;
  virtual QCoro::Task<void> addIceCandidate(IceCandidate candidate) = 0;

  virtual SignalingState signalingState() const = 0;
  virtual PeerConnectionState connectionState() const = 0;
  virtual std::optional<QString> remoteDescription() const = 0;

  virtual QCoro::Task<ConnectionStats> stats() = 0;

  // The peer's certificate did not match the fingerprint of its description: the connection
  // reports failed for good and sends nothing. A new connection would meet the same party, so
  // it is not worth retrying.
  virtual bool identityRejected() const { return false; }

  // Closes the connection and releases its media; nothing is signalled afterwards.
  virtual void close() = 0;

 signals:
  void iceCandidate(brindamel::webrtc::IceCandidate candidate);
  void connectionStateChanged(brindamel::webrtc::PeerConnectionState state);
  // A track from the peer started arriving on transceiver `transceiver`.
  void remoteTrack(int transceiver, std::shared_ptr<brindamel::webrtc::MediaTrack> track);
};

}  // namespace brindamel::webrtc
