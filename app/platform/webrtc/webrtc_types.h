// Plain values that cross the WebRTC interfaces: descriptions, candidates, ICE servers, send
// parameters, codec capabilities and the statistics a call reads.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <stdexcept>

namespace brindamel::webrtc {

// A failure of the WebRTC stack; what() is a short Brazilian Portuguese text for the log.
class WebRtcError : public std::runtime_error {
 public:
  explicit WebRtcError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

enum class MediaKind { audio, video };

// As the stack reports them. `created` is the standard "new" (a reserved word here).
enum class PeerConnectionState { closed, failed, disconnected, created, connecting, connected };
QString toString(PeerConnectionState state);

enum class SignalingState { stable, haveLocalOffer, haveRemoteOffer, haveLocalAnswer,
                            haveRemoteAnswer, closed };

enum class SdpType { offer, answer };

struct SessionDescription {
  SdpType type = SdpType::offer;
  QString sdp;
};

// One ICE candidate as it travels between peers. `candidate` is the "candidate:..." line.
struct IceCandidate {
  QString candidate;
  std::optional<QString> sdpMid;
  std::optional<int> sdpMLineIndex;
};

// One entry of the ICE server list: stun:, turn: and turns: addresses with their credentials.
struct IceServer {
  QStringList urls;
  QString username;
  QString credential;

  // Reads the map form ("urls" a text or a list, "username", "credential"). Addresses of other
  // schemes are left out; an entry left without addresses gives none.
  static std::optional<IceServer> fromMap(const QVariantMap& map);
};

struct PeerConnectionConfig {
  QList<IceServer> iceServers;
  bool relayOnly = false;  // only relayed (TURN) paths
};

enum class TransceiverDirection { sendRecv, sendOnly, recvOnly, inactive };

// One transceiver of a connection. `index` is stable for the connection's life; `mid` is empty
// until negotiation has given it one.
struct TransceiverInfo {
  int index = -1;
  QString mid;
  MediaKind kind = MediaKind::audio;
};

// A codec the stack can receive: its MIME type ("video/VP8") and clock rate.
struct CodecCapability {
  QString mimeType;
  int clockRate = 0;
  int channels = 0;  // 0 for video

  bool operator==(const CodecCapability&) const = default;
};

enum class DegradationPreference { balanced, maintainFramerate, maintainResolution };

// What one sender may spend. Unset fields keep the stack's choice.
struct SendParameters {
  int maxBitrateKbps = 0;  // 0: no limit beyond the codec's default
  std::optional<double> maxFramerate;
  std::optional<double> scaleResolutionDownBy;  // >= 1.0
  std::optional<DegradationPreference> degradation;

  bool operator==(const SendParameters&) const = default;
};

// The figures a call reads from one connection. Audio levels are linear, 0 to 1.
struct ConnectionStats {
  std::optional<double> inboundAudioLevel;  // the peer's audio as it arrives
  std::optional<double> inboundDominantHz;  // strongest frequency of the peer's audio
  std::optional<double> localAudioLevel;  // the own microphone
  std::optional<QString> localCandidateType;  // "host", "srflx", "prflx", "relay"
  std::optional<bool> viaRelay;  // the selected path goes through a TURN server
  quint64 bytesReceived = 0;
};

// What one stack can and cannot do.
struct StackCapabilities {
  // An offer with an ICE restart on a live connection. Without it the caller replaces the whole
  // connection, and an answering side treats an offer with new ICE credentials or a new DTLS
  // fingerprint (see SessionIdentity) as a new connection.
  bool iceRestart = false;
};

}  // namespace brindamel::webrtc
