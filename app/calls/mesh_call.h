// MeshCall: one running call, a one-to-one call or a group voice room, joining up to eight
// people as a full mesh. This device holds one peer connection (a link) for every other admitted
// device of the room; the device whose X25519 key sorts lower makes the offers on a link, the
// other only answers and asks for a new offer with "reneg".
//
// Signals between devices are JSON objects with a kind "k": "offer" and "answer" {"sdp"}, "ice"
// {"c" candidate line, "m" media id or null, "i" line index or null}, "state" {"mic", "radio",
// "cam", "screen", "want": {"cam", "screen"}}, "reneg" {"ice": true when an ICE restart is
// wanted} and "bye". The signalling seals them per device and carries them through the room.
//
// Everything runs on the UI event loop. Each link serialises its negotiation through its own
// operation chain; the room's events call in without waiting for it.
#pragma once

#include "calls/call_platform.h"
#include "calls/call_quality.h"
#include "calls/mesh_signaling_peers.h"
#include "calls/voice_badge.h"
#include "calls/voice_room_secret.h"
#include "core/brindamel_ffi.h"
#include "core/strict_json.h"
#include "network/push_timers.h"
#include "platform/webrtc/webrtc_stack.h"
#include "protocol/device_keys.h"
#include "protocol/device_list.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace brindamel {

enum class MeshCallKind { direct, group };
enum class MeshCallStatus { connecting, waiting, active, ended };
QString toString(MeshCallStatus status);

class MeshCall;

// One remote device in the call.
struct MeshParticipant {
  QString deviceId;
  QString account;
  QString name;
  bool mic = true;
  bool cam = false;
  bool screen = false;
  bool radio = false;
  std::optional<webrtc::PeerConnectionState> connectionState;
  double level = 0;
  std::optional<bool> viaRelay;
  std::unique_ptr<webrtc::VideoRenderer> camRenderer;
  std::unique_ptr<webrtc::VideoRenderer> screenRenderer;
  std::optional<VideoQuality> wantCam;  // what this device asks the peer for
  std::optional<VideoQuality> wantScreen;
};

// What carries a call's signals through its room: MeshSignaling in a running program.
class MeshCallSignaling {
public:
  virtual ~MeshCallSignaling() = default;
  // Connects to the room.
  virtual void start() = 0;
  // Seals and sends one signal to an admitted device; false when it cannot.
  virtual bool send(const QString& deviceId, const Json& signal) = 0;
  // Says "bye" to every admitted peer and closes the room connection shortly after.
  virtual void stop() = 0;
  virtual bool isAdmitted(const QString& deviceId) const = 0;
  // Welcomed by the room and not dropped since.
  virtual bool isConnected() const = 0;
};

// The fourteen values a call is made with.
struct MeshCallConfig {
  BrindamelFFI* bridge = nullptr;
  QString accountId;
  DeviceKeys deviceKeys;
  std::function<SignedDeviceList()> myDeviceList;
  VoiceRoomSecret secret;
  MeshCallKind kind = MeshCallKind::direct;
  QString title;  // the peer's or the group's name
  std::function<QString()> myName;
  // Who may be in this room.
  std::function<bool(const VoiceBadgeInfo&)> admit;
  // The name shown for a participant, from its account and the name on its badge.
  std::function<QString(const QString& account, const QString& badgeName)> displayName;
  // The ICE servers for every new link, as maps ("urls", "username", "credential").
  std::function<QCoro::Task<QList<QVariantMap>>()> iceServersProvider;
  bool forceRelay = false;             // relayed (TURN) paths only
  std::function<void()> onOpenedEmptyRoom;  // may be empty
  bool startWithVideo = false;
};

// What the program supplies beyond the call's own values; tests swap each piece.
struct MeshCallEnvironment {
  webrtc::WebRtcStackFactory stackFactory;
  // Makes the call's signalling; empty: MeshSignaling over the call's room.
  std::function<std::unique_ptr<MeshCallSignaling>(MeshCall&)> signalingFactory;
  PushTimerSource* timers = nullptr;   // qtPushTimers() when null
  std::function<qint64()> nowMs;       // the system clock when empty
  std::function<std::unique_ptr<CallTones>()> tones;  // createCallTones when empty
};

class MeshCall final : public QObject {
  Q_OBJECT

public:
  static constexpr std::chrono::milliseconds kStatsInterval{900};
  static constexpr std::chrono::milliseconds kRecoverDelay{6000};
  static constexpr std::chrono::milliseconds kLeaveGrace{12000};
  // People in the call and none of them connected for this long: the call ends, its links never
  // came up (no path between the devices) or went down and did not come back.
  static constexpr std::chrono::milliseconds kConnectLimit{30000};
  // A connected link that receives nothing at all (no media, no control packets) for this long
  // is shown as connecting again until something arrives.
  static constexpr std::chrono::milliseconds kStallAfter{5000};
  static constexpr int kMaxIceRestarts = 3;
  static constexpr int kMaxPeople = 8;
  static constexpr int kMaxPeopleWithCamera = 5;
  // Candidates a link holds while it waits for the remote description, and the longest candidate
  // line taken (a real one is a few hundred bytes).
  static constexpr std::size_t kMaxPendingIce = 64;
  static constexpr qsizetype kMaxCandidateBytes = 1024;
  // New ICE sessions (fresh connections or ICE restarts) per peer: a burst, then one per
  // interval; a request past that waits its turn, and a later one replaces a waiting one.
  static constexpr int kFreshBurst = 3;
  static constexpr std::chrono::milliseconds kFreshInterval{10000};
  // A peer's receive-quality wishes reach the encoders at most this often.
  static constexpr std::chrono::milliseconds kWishDelay{1000};
  // How often the ICE servers (and their TURN credentials) are asked for again while the call
  // runs; a new offering connection asks for them first in any case.
  static constexpr std::chrono::milliseconds kIceRefreshInterval{60000};
  // Used when no other ICE servers are known: one public STUN server.
  static QList<QVariantMap> fallbackIceServers();
  // Replaces the fallback for the whole process (test runs keep to their own machine).
  static void setFallbackIceServers(QList<QVariantMap> servers);

  MeshCall(MeshCallConfig config, MeshCallEnvironment environment, QObject* parent = nullptr);
  ~MeshCall() override;

  // Fetches the ICE servers, opens the microphone, starts the signalling and the statistics.
  QCoro::Task<void> start();
  // Ends the call (once): says bye, closes every link and capture. `reason` is kept as the
  // end reason unless one was already kept.
  QCoro::Task<void> leave(std::optional<QString> reason = std::nullopt);
  // Leaves when not ended; nothing notifies afterwards.
  void dispose();
  void showNotice(const QString& text);

  // --- Room events, from the signalling ---
  void onPeerJoined(const MeshPeerInfo& peer);
  // Why an admitted device is gone: it left the room, or this device's room connection dropped
  // (which says nothing about the peer itself).
  enum class PeerGone { left, roomLost };
  void onPeerLeft(const MeshPeerInfo& peer, PeerGone why = PeerGone::left);
  void onPeerSignal(const MeshPeerInfo& peer, const Json& signal);
  void onRoomConnected(bool welcomed, int admittedPeers);
  // The room turned this device away for being full: the call ends.
  void onRoomFull();
  void updateStatus();

  // --- Media controls; texts returned are messages for the user ---
  QCoro::Task<void> setMic(bool on);
  void setRadioMode(bool on);
  void pushToTalk(bool pressed);
  QCoro::Task<void> setSpeaker(bool on);
  QCoro::Task<std::optional<QString>> setCamera(bool on);
  QCoro::Task<std::optional<QString>> startScreenShare(std::optional<QString> sourceId, bool motion);
  QCoro::Task<void> stopScreenShare();
  QCoro::Task<QList<webrtc::DesktopSource>> desktopSources();
  QCoro::Task<void> setAudioMode(AudioMode mode);
  QCoro::Task<void> setSendQuality(VideoSource source, VideoQuality quality);
  void requestQuality(const QString& deviceId, VideoSource source, std::optional<VideoQuality> quality);

  // --- State ---
  const MeshCallConfig& config() const { return _config; }
  MeshCallKind kind() const { return _config.kind; }
  MeshCallStatus status() const { return _status; }
  bool wasConnected() const { return _wasConnected; }
  std::optional<QDateTime> connectedSince() const { return _connectedSince; }
  std::optional<QString> notice() const { return _notice; }
  // What the user reads when a call ends on its own: "falha" (it never connected) and "queda"
  // (it connected, then every link went down and stayed down). None for other reasons.
  static std::optional<QString> endNoticeFor(const QString& reason);
  // The pending notice, cleared: a page shows each once, and the same text again when it comes again.
  std::optional<QString> takeNotice() { return std::exchange(_notice, std::nullopt); }
  std::optional<QString> endReason() const { return _endReason; }
  // The words of endNoticeFor when the call ended on its own for want of a connection; it stays
  // after the notice was taken, for a page that shows why the call ended.
  std::optional<QString> endNotice() const { return _endNotice; }
  QList<const MeshParticipant*> participants() const;
  const MeshParticipant* participant(const QString& deviceId) const;
  int connectedCount() const;
  bool cameraAllowed() const { return _participants.size() < std::size_t(kMaxPeopleWithCamera); }
  bool disposed() const { return _disposed; }
  webrtc::VideoRenderer& localRenderer() { return *_localRenderer; }
  MeshCallSignaling* signaling() const { return _signaling.get(); }
  QList<QVariantMap> iceServers() const { return _iceServers; }

  bool micOn() const { return _micOn; }
  bool radio() const { return _radio; }
  bool talking() const { return _talking; }
  bool cam() const { return _cam; }
  bool screen() const { return _screen; }
  bool speaker() const { return _speaker; }
  bool screenMotion() const { return _screenMotion; }
  AudioMode audioMode() const { return _audioMode; }
  VideoQuality camQuality() const { return _camQuality; }
  VideoQuality screenQuality() const { return _screenQuality; }
  double localLevel() const { return _localLevel; }
  // The microphone track; null without microphone.
  std::shared_ptr<webrtc::MediaTrack> microphoneTrack() const { return _mic; }
  // The connection to a device, for observers (the test peer reads its statistics).
  webrtc::PeerConnection* connectionOf(const QString& deviceId) const;

signals:
  void changed();

private:
  struct Link {
    QString peer;
    bool offerer = false;
    std::unique_ptr<webrtc::PeerConnection> pc;
    std::array<int, 4> slotMap{-1, -1, -1, -1};  // transceiver index per slot
    bool remoteSet = false;
    std::vector<webrtc::IceCandidate> pendingIce;
    int attempts = 0;
    std::unique_ptr<PushTimer> recoverTimer;
    std::unique_ptr<PushTimer> graceTimer;
    std::shared_ptr<webrtc::MediaTrack> camStream;
    std::shared_ptr<webrtc::MediaTrack> screenStream;
    std::optional<VideoQuality> wantCam;  // what the peer asks of this device
    std::optional<VideoQuality> wantScreen;
    std::unique_ptr<PushTimer> wishTimer;  // applies the peer's latest wishes
    quint64 bytesSeen = 0;    // received in all, at the last statistics
    qint64 bytesMovedMs = 0;  // when that count last grew
    bool stalled = false;     // connected for the stack, yet nothing arrives
    std::deque<std::function<QCoro::Task<void>()>> chain;
    bool chainRunning = false;
    bool closed = false;
  };
  using LinkPtr = std::shared_ptr<Link>;

  // The new-session budget of one peer.
  struct FreshGate {
    double tokens = kFreshBurst;
    qint64 updatedMs = 0;
    std::unique_ptr<PushTimer> timer;
    std::function<void()> waiting;
  };

  bool _iOffer(const MeshPeerInfo& peer) const;
  void _whenFresh(const QString& deviceId, std::function<void()> build);
  QCoro::Task<void> _offerOnFreshLink(QString deviceId);
  QCoro::Task<void> _answerOnFreshLink(QString deviceId, QString sdp);
  QCoro::Task<void> _refreshIceServers();
  void _answerOffer(const QString& device, const QString& sdp, bool fresh);
  LinkPtr _createLink(const QString& deviceId, bool offerer);
  void _run(const LinkPtr& link, std::function<QCoro::Task<void>()> operation);
  QCoro::Task<void> _drain(LinkPtr link);
  QCoro::Task<void> _offer(LinkPtr link, bool iceRestart);
  void _restartIce(const LinkPtr& link);
  void _onOffer(const QString& device, QString sdp);
  QCoro::Task<void> _flushPending(LinkPtr link);
  void _addRemoteCandidate(const LinkPtr& link, webrtc::IceCandidate candidate);
  void _onConnectionState(const LinkPtr& link, webrtc::PeerConnectionState state);
  void _recover(const LinkPtr& link);
  void _onTrack(const LinkPtr& link, int transceiver, std::shared_ptr<webrtc::MediaTrack> track);
  void _dropParticipant(const QString& deviceId);
  void _watchConnections();
  void _endUnconnected();
  void _endWithNotice(const QString& reason);
  void _closeLink(const LinkPtr& link);
  void _disposeRenderers(MeshParticipant& participant);
  void _sendState(const QString& deviceId);
  void _broadcastState();
  void _send(const QString& deviceId, Json signal);
  MeshParticipant* _participant(const QString& deviceId);
  void _notify();
  void _log(const QString& text) const;
  qint64 _now() const;

  // Media (the half that decides what is captured and sent).
  void _fillAnsweringSlots(const LinkPtr& link);
  void _attachLocalTracks(const LinkPtr& link);
  void _replaceOnAll(int slot, const std::shared_ptr<webrtc::MediaTrack>& track);
  void _preferCodecs(const LinkPtr& link);
  void _applySendParams(const LinkPtr& link);
  void _applyAllSendParams();
  void _setSlotLimits(const LinkPtr& link, int slot, const webrtc::SendParameters& limits);
  void _applyMicEnabled();
  void _beep();
  QCoro::Task<void> _pollStats();
  webrtc::AudioCaptureOptions _micOptions() const;
  static void _stopTrack(std::shared_ptr<webrtc::MediaTrack>& track);
  QList<LinkPtr> _openLinks() const;

  MeshCallConfig _config;
  MeshCallEnvironment _env;
  CallPlatform _platform;
  std::unique_ptr<webrtc::WebRtcStack> _stack;
  bool _firstWelcome = true;
  std::unique_ptr<MeshCallSignaling> _signaling;
  QList<QVariantMap> _iceServers;
  std::map<QString, LinkPtr> _links;
  std::vector<std::unique_ptr<MeshParticipant>> _participants;  // join order
  std::unique_ptr<PushTimer> _statsTimer;
  std::unique_ptr<PushTimer> _iceTimer;
  std::unique_ptr<PushTimer> _connectTimer;  // runs while people are present and none connected
  bool _iceRefreshing = false;
  std::map<QString, FreshGate> _freshGates;
  std::set<QString> _buildingLinks;  // offering links waiting for their ICE servers
  // Answering links waiting for their ICE servers: the offer, and the candidates that follow it.
  struct WaitingAnswer {
    QString sdp;
    std::vector<webrtc::IceCandidate> ice;
  };
  std::map<QString, WaitingAnswer> _waitingAnswers;
  bool _statsRunning = false;
  bool _disposed = false;
  bool _wasConnected = false;
  MeshCallStatus _status = MeshCallStatus::connecting;
  std::optional<QDateTime> _connectedSince;
  std::optional<QString> _notice;
  std::optional<QString> _endReason;
  std::optional<QString> _endNotice;
  std::shared_ptr<webrtc::MediaTrack> _mic;
  std::shared_ptr<webrtc::MediaTrack> _camera;
  std::shared_ptr<webrtc::MediaTrack> _screenTrack;
  std::unique_ptr<webrtc::VideoRenderer> _localRenderer;
  bool _rendererReady = false;

  bool _micOn = true;
  bool _radio = false;
  bool _talking = false;
  std::unique_ptr<CallTones> _tones;
  bool _tonesFailed = false;
  bool _cam = false;
  bool _screen = false;
  bool _frontCamera = true;
  bool _speaker = false;
  bool _screenMotion = false;
  AudioMode _audioMode = AudioMode::voz;
  VideoQuality _camQuality = VideoQuality::normal;
  VideoQuality _screenQuality = VideoQuality::alta;
  double _localLevel = 0;
};

}  // namespace brindamel
