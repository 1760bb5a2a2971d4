/*
 * Runs one mesh call, with a peer connection to each device and the room's signalling carrying
 * offers, answers, candidates and state. start() obtains ICE servers, media engine, microphone and
 * at last the signalling; after that, room events create, negotiate and drop links. A link's
 * negotiation steps are queued by _run and executed in turn by _drain, while _whenFresh limits
 * restarts and rebuilds per peer. Connection states drive updateStatus and _recover. leave() takes
 * everything down at once, so code resuming after a wait must check the QPointer, the status or
 * the link's closed flag.
 */
#include "calls/mesh_call.h"

#include "brindamel_build_config.h"

#include "calls/mesh_signaling.h"
#include "platform/webrtc/sdp_identity.h"
#include "platform/webrtc/video_renderer.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace brindamel {

using webrtc::IceCandidate;
using webrtc::MediaKind;
using webrtc::MediaTrack;
using webrtc::PeerConnectionState;
using webrtc::SdpType;
using webrtc::SessionDescription;
using webrtc::SignalingState;

QString toString(MeshCallStatus status) {
  switch (status) {
    case MeshCallStatus::connecting: return QStringLiteral("connecting");
    case MeshCallStatus::waiting: return QStringLiteral("waiting");
    case MeshCallStatus::active: return QStringLiteral("active");
    case MeshCallStatus::ended: return QStringLiteral("ended");
  }
  return {};
}

namespace {

// Positions of the four media lines, shared by both sides: the offerer adds its transceivers in
// this order and the answerer finds them by mid. With other numbers a peer would take the screen
// for the camera.
constexpr int kMicSlot = 0;
constexpr int kCamSlot = 1;
constexpr int kScreenSlot = 2;
constexpr int kScreenAudioSlot = 3;

int midNumber(const QString& mid) {
  bool ok = false;
  const int value = mid.toInt(&ok);
  return ok ? value : 99;
}

// Messages come from other devices, so a missing key, another type or a non-object gives none
// instead of an exception.
std::optional<QString> textOf(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

bool jsonIsTrue(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Not the opposite of jsonIsTrue: a missing key or a non-boolean is neither. A state message
// without "mic" therefore counts as microphone on, and one without "cam" as camera off.
bool jsonIsFalse(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && !it->get<bool>();
}

// Null tells the peer that there is no wish about the quality.
Json qualityJson(std::optional<VideoQuality> quality) {
  return quality ? Json(toString(*quality).toStdString()) : Json(nullptr);
}

// "urls" may be one string or a list. ["stun:a", "turn:b"] counts as a relay server because one
// entry is enough; a list with STUN entries alone does not.
bool isTurnServer(const QVariantMap& server) {
  QStringList urls;
  const QVariant value = server.value(QStringLiteral("urls"));
  if (value.typeId() == QMetaType::QString) {
    urls.append(value.toString());
  } else {
    for (const QVariant& url : value.toList()) urls.append(url.toString());
  }
  return std::any_of(urls.begin(), urls.end(), [](const QString& url) {
    return url.startsWith(QLatin1String("turn:")) || url.startsWith(QLatin1String("turns:"));
  });
}

// An unknown name falls back to balanced.
webrtc::DegradationPreference degradationOf(const QString& name) {
  if (name == QLatin1String("maintain-framerate")) return webrtc::DegradationPreference::maintainFramerate;
  if (name == QLatin1String("maintain-resolution")) return webrtc::DegradationPreference::maintainResolution;
  return webrtc::DegradationPreference::balanced;
}

}  // namespace

namespace {

// One list for the whole process, built on first use and replaced by setFallbackIceServers. It is
// empty when the build names no STUN server.
QList<QVariantMap>& fallbackServers() {
  static QList<QVariantMap> servers = [] {
    const QString url = QStringLiteral(BRINDAMEL_STUN_SERVER);
    return url.isEmpty() ? QList<QVariantMap>{}
                         : QList<QVariantMap>{QVariantMap{{QStringLiteral("urls"), QStringList{url}}}};
  }();
  return servers;
}

}  // namespace

QList<QVariantMap> MeshCall::fallbackIceServers() { return fallbackServers(); }

void MeshCall::setFallbackIceServers(QList<QVariantMap> servers) { fallbackServers() = std::move(servers); }

MeshCall::MeshCall(MeshCallConfig config, MeshCallEnvironment environment, QObject* parent)
    : QObject(parent),
      _config(std::move(config)),
      _env(std::move(environment)),
      _localRenderer(std::make_unique<webrtc::VideoRenderer>()) {
  if (_env.timers == nullptr) _env.timers = &qtPushTimers();
  if (!_env.tones) _env.tones = &createCallTones;
}

// Repeats the teardown of leave() without notices, for a call deleted before it ended. After
// leave() the links, participants and tracks are already gone and those steps find nothing.
MeshCall::~MeshCall() {
  // The signalling goes first and calls nothing back: no room event reaches a half-gone call.
  _signaling.reset();
  // Links and captures belong to the stack: release them before it goes.
  for (auto& [device, link] : _links) _closeLink(link);
  _links.clear();
  for (auto& participant : _participants) _disposeRenderers(*participant);
  _participants.clear();
  _stopTrack(_mic);
  _stopTrack(_camera);
  _stopTrack(_screenTrack);
  _localRenderer.reset();
  _stack.reset();
}

qint64 MeshCall::_now() const {
  return _env.nowMs ? _env.nowMs() : QDateTime::currentMSecsSinceEpoch();
}

void MeshCall::_log(const QString& text) const { qInfo().noquote() << text; }

void MeshCall::_notify() {
  if (!_disposed) emit changed();
}

void MeshCall::showNotice(const QString& text) {
  _notice = text;
  _notify();
}

QList<const MeshParticipant*> MeshCall::participants() const {
  QList<const MeshParticipant*> list;
  for (const auto& participant : _participants) list.append(participant.get());
  return list;
}

const MeshParticipant* MeshCall::participant(const QString& deviceId) const {
  for (const auto& participant : _participants) {
    if (participant->deviceId == deviceId) return participant.get();
  }
  return nullptr;
}

// The cast is sound because the participants are owned here as non-const objects; the public
// lookup merely hides that.
MeshParticipant* MeshCall::_participant(const QString& deviceId) {
  return const_cast<MeshParticipant*>(participant(deviceId));
}

// Counts the state kept on the participant. _pollStats may set it to disconnected while the stack
// still calls the link connected.
int MeshCall::connectedCount() const {
  return int(std::count_if(_participants.begin(), _participants.end(), [](const auto& p) {
    return p->connectionState == PeerConnectionState::connected;
  }));
}

// A closed link gives null like an unknown device, so callers do not work on a connection that is
// being taken down.
webrtc::PeerConnection* MeshCall::connectionOf(const QString& deviceId) const {
  const auto it = _links.find(deviceId);
  return it == _links.end() || it->second->closed ? nullptr : it->second->pc.get();
}

// --- Start and leave ---

QCoro::Task<void> MeshCall::start() {
  // The waits below can outlast this object, so self is tested before members are used again.
  QPointer<MeshCall> self(this);
  QList<QVariantMap> servers;
  try {
    if (_config.iceServersProvider) servers = co_await _config.iceServersProvider();
  } catch (const std::exception&) {
    servers.clear();
  }
  if (!self) co_return;
  // A provider that failed or had nothing to give ends up here too, with the built-in list.
  _iceServers = servers.isEmpty() ? fallbackIceServers() : servers;

  // The media engine loads off the UI thread the first time, seconds on a loaded machine; a
  // call placed meanwhile waits for the same load.
  if (_env.stackFactory.prepare) {
    try {
      QCoro::Task<void> preparing = _env.stackFactory.prepare();
      co_await preparing;
    } catch (const std::exception& error) {
      if (self) _log(QStringLiteral("[Chamada] Mídia: ") + QString::fromUtf8(error.what()));
    }
    // The call may have been left while the engine loaded. Creating the stack now would bring up
    // media for a call that is already over.
    if (!self || _status == MeshCallStatus::ended || _disposed) co_return;
  }

  try {
    _stack = _env.stackFactory();
  } catch (const std::exception& error) {
    _log(QStringLiteral("[Chamada] Mídia: ") + QString::fromUtf8(error.what()));
  }
  if (!_stack) {
    // Without a media engine nothing can connect: the call ends at once.
    co_await leave(QStringLiteral("falha"));
    co_return;
  }

  // When this fails the call goes on without a local preview; the places that set the preview's
  // source test the flag.
  _rendererReady = _localRenderer->initialize();

  try {
    auto mic = co_await _stack->mediaDevices().openMicrophone(_micOptions());
    if (!self) co_return;
    _mic = std::move(mic);
  } catch (const std::exception& error) {
    if (!self) co_return;
    _log(QStringLiteral("[Chamada] Microfone: ") + QString::fromUtf8(error.what()));
    // A missing microphone does not stop the call: the user still hears the others, and
    // setMic(true) tries the device again.
    _notice = QStringLiteral("Sem acesso ao microfone. Os outros não vão ouvir você.");
    _micOn = false;
  }
  // leave() ran while the device was opening and found no track to stop, so the one that arrived
  // since is stopped here.
  if (_status == MeshCallStatus::ended || _disposed) {
    _stopTrack(_mic);
    co_return;
  }
  _applyMicEnabled();

  // With relay-only links and no TURN server no usable candidate can be gathered. The user is
  // told, and the call still goes on.
  if (_config.forceRelay && std::none_of(_iceServers.begin(), _iceServers.end(), isTurnServer)) {
    _notice = QStringLiteral(
        "Sem servidor de passagem disponível: com \"Chamadas sempre pelo servidor\" ligado, a chamada não conecta.");
  }

  _speaker = _config.startWithVideo;
  _platform.setSpeaker(_speaker);
  _platform.updateForeground(true, _config.title);
  // A camera that fails leaves a voice call: the error text is dropped and the start continues.
  if (_config.startWithVideo) {
    (void)co_await setCamera(true);
    if (!self) co_return;
  }
  // Opening the camera was another wait in which the call may have ended, so the same cleanup is
  // needed once more, now with the foreground state.
  if (_status == MeshCallStatus::ended || _disposed) {
    _stopTrack(_mic);
    _stopTrack(_camera);
    _platform.updateForeground(false);
    co_return;
  }

  // Created after the engine and the tracks, because a peer can arrive as soon as it starts and
  // its link takes both.
  _signaling = _env.signalingFactory ? _env.signalingFactory(*this)
                                     : std::make_unique<MeshSignaling>(*this, _env.timers, _env.nowMs);
  _signaling->start();
  _statsTimer = _env.timers->start(kStatsInterval, PushTimerSource::Repeat::periodic, [this] {
    // A poll that still waits for statistics is not overtaken by the next tick.
    if (_statsRunning) return;
    QCoro::connect(_pollStats(), this, [] {});
  });
  // TURN credentials expire; a call outlives them. The provider keeps them until they are due.
  _iceTimer = _env.timers->start(kIceRefreshInterval, PushTimerSource::Repeat::periodic, [this] {
    if (!_iceRefreshing) QCoro::connect(_refreshIceServers(), this, [] {});
  });
  _notify();
}

// Replaces the servers used for links created from now on. When the provider fails or returns
// nothing, the previous list stays.
QCoro::Task<void> MeshCall::_refreshIceServers() {
  if (!_config.iceServersProvider) co_return;
  QPointer<MeshCall> self(this);
  // The periodic timer and the state handler skip their refresh while this is set. The two
  // functions that build fresh links call in regardless, since they need to wait for a result.
  _iceRefreshing = true;
  QList<QVariantMap> servers;
  try {
    servers = co_await _config.iceServersProvider();
  } catch (const std::exception&) {
    servers.clear();
  }
  if (!self) co_return;
  _iceRefreshing = false;
  if (!servers.isEmpty()) _iceServers = std::move(servers);
}

// Contains no wait, so the whole teardown is done by the time the call returns, even where the
// task is merely connected and not awaited.
QCoro::Task<void> MeshCall::leave(std::optional<QString> reason) {
  if (_status == MeshCallStatus::ended) co_return;
  // Set before anything is released: callbacks that arrive during the teardown, and a second
  // leave(), see the end and return.
  _status = MeshCallStatus::ended;
  // A reason recorded earlier is kept.
  if (!_endReason) _endReason = reason;
  _log(QStringLiteral("[Chamada] Saindo (") + reason.value_or(QStringLiteral("pedido")) + u')');
  _statsTimer.reset();
  _iceTimer.reset();
  _connectTimer.reset();
  // Waiting builds and answers are dropped with their timers, so none of them can create a link
  // after the end.
  _freshGates.clear();
  _waitingAnswers.clear();
  // Stopped before the links close, so that no room event reaches the call halfway through.
  if (_signaling) {
    _signaling->stop();
    _signaling.reset();
  }
  for (auto& [device, link] : _links) _closeLink(link);
  _links.clear();
  for (auto& participant : _participants) _disposeRenderers(*participant);
  _participants.clear();
  _stopTrack(_mic);
  _stopTrack(_camera);
  _stopTrack(_screenTrack);
  _cam = false;
  _screen = false;
  // The preview renderer outlives the call until dispose(), so here it just lets go of the camera
  // track.
  if (_rendererReady) _localRenderer->setSource(nullptr);
  // The media engine goes with the call, not with this object, which its owner may keep for a
  // while: its pipeline still plays, and holds the links' transports until it is taken down.
  _stack.reset();
  _platform.updateForeground(false);
  _log(QStringLiteral("[Chamada] Saiu: conexões, mídia e notificação liberadas"));
  _notify();
  co_return;
}

// leave() runs before the flag is set, so listeners still receive the notice of the end. After
// that the object stays silent.
void MeshCall::dispose() {
  if (_status != MeshCallStatus::ended) QCoro::connect(leave(), this, [] {});
  _disposed = true;
  _localRenderer->dispose();
}

// --- Links ---

bool MeshCall::_iOffer(const MeshPeerInfo& peer) const {
  // Both sides compare the same two keys, so just one of them offers: the device with key "0a..."
  // offers to the one with "f3...". Lower case matters, because mixed case would sort differently
  // on each side.
  return _config.deviceKeys.x25519PublicHex.toLower() < peer.badge.deviceX.toLower();
}

// Replaces any link to the device and returns one that is not yet negotiated. The stack must
// exist; callers check that after their waits.
MeshCall::LinkPtr MeshCall::_createLink(const QString& deviceId, bool offerer) {
  if (const auto old = _links.find(deviceId); old != _links.end()) {
    LinkPtr previous = old->second;
    // Taken out of the map before it is closed, so a lookup meanwhile does not find the link that
    // is going.
    _links.erase(old);
    _closeLink(previous);
  }
  webrtc::PeerConnectionConfig configuration;
  for (const QVariantMap& map : _iceServers) {
    if (auto server = webrtc::IceServer::fromMap(map)) configuration.iceServers.append(*server);
  }
  configuration.relayOnly = _config.forceRelay;

  auto link = std::make_shared<Link>();
  link->peer = deviceId;
  link->offerer = offerer;
  link->pc = _stack->createPeerConnection(configuration);
  _links[deviceId] = link;

  // The callbacks hold the link weakly. A strong pointer would let the connection keep its own
  // link alive, and neither would be freed.
  std::weak_ptr<Link> weak = link;
  webrtc::PeerConnection* pc = link->pc.get();
  connect(pc, &webrtc::PeerConnection::iceCandidate, this, [this, weak](IceCandidate candidate) {
    const LinkPtr link = weak.lock();
    // An empty candidate marks the end of gathering and is not sent.
    if (!link || link->closed || candidate.candidate.isEmpty()) return;
    // The short keys are the ones onPeerSignal reads: c for the candidate line, m for the mid, i
    // for the line index. Absent values travel as null.
    Json signal{{"k", "ice"}, {"c", candidate.candidate.toStdString()}};
    signal["m"] = candidate.sdpMid ? Json(candidate.sdpMid->toStdString()) : Json(nullptr);
    signal["i"] = candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json(nullptr);
    _send(link->peer, std::move(signal));
  });
  connect(pc, &webrtc::PeerConnection::connectionStateChanged, this, [this, weak](PeerConnectionState state) {
    const LinkPtr link = weak.lock();
    if (link && !link->closed) _onConnectionState(link, state);
  });
  connect(pc, &webrtc::PeerConnection::remoteTrack, this,
          [this, weak](int transceiver, std::shared_ptr<MediaTrack> track) {
            const LinkPtr link = weak.lock();
            if (link && !link->closed) _onTrack(link, transceiver, std::move(track));
          });

  // The answering side adds nothing here: its transceivers come with the offer, and
  // _fillAnsweringSlots maps them later.
  if (offerer) {
    const std::array<MediaKind, 4> kinds{MediaKind::audio, MediaKind::video, MediaKind::video, MediaKind::audio};
    for (int slot = 0; slot < 4; ++slot) link->slotMap[std::size_t(slot)] = link->pc->addTransceiver(kinds[std::size_t(slot)]);
    _attachLocalTracks(link);
    _preferCodecs(link);
  }
  return link;
}

// Limits how often a peer can cause a new connection or an ICE restart. A gate holds up to
// kFreshBurst turns and regains one per kFreshInterval; a build runs at once when a turn is left
// and is postponed otherwise.
void MeshCall::_whenFresh(const QString& deviceId, std::function<void()> build) {
  FreshGate& gate = _freshGates[deviceId];
  const qint64 now = _now();
  // Turns come back in fractions: half an interval since the last update adds 0.5. A new gate has
  // no earlier time to count from and keeps its initial tokens.
  if (gate.updatedMs != 0) {
    gate.tokens = std::min(double(kFreshBurst),
                           gate.tokens + double(now - gate.updatedMs) / double(kFreshInterval.count()));
  }
  gate.updatedMs = now;
  // While a timer runs a new build does not pass it, even with a turn available.
  if (!gate.timer && gate.tokens >= 1) {
    gate.tokens -= 1;
    build();
    return;
  }
  // The newest request replaces the one that waits, because an older offer or restart is outdated
  // by then.
  gate.waiting = std::move(build);
  if (gate.timer) return;
  // Waits for the missing part of a turn: with 0.25 tokens that is three quarters of the interval,
  // rounded up and at least 1 ms.
  const auto wait = std::chrono::milliseconds(
      qint64(std::ceil((1 - gate.tokens) * double(kFreshInterval.count()))));
  gate.timer = _env.timers->start(std::max(wait, std::chrono::milliseconds(1)), PushTimerSource::Repeat::once,
                                  [this, deviceId] {
                                    const auto it = _freshGates.find(deviceId);
                                    if (it == _freshGates.end()) return;
                                    FreshGate& due = it->second;
                                    due.timer.reset();
                                    // The turn has come, whatever the clock says.
                                    due.tokens = 0;
                                    due.updatedMs = _now();
                                    // Taken out of the gate before it runs, because the build may
                                    // ask for another turn or cause the gate to be removed.
                                    if (const auto waiting = std::exchange(due.waiting, {})) waiting();
                                  });
}

// Builds a new connection in place of the old one and offers on it, with servers fetched just
// before so that the TURN credentials are current.
QCoro::Task<void> MeshCall::_offerOnFreshLink(QString deviceId) {
  // One build per peer at a time: a second ask while the servers are fetched is the same link.
  if (!_buildingLinks.insert(deviceId).second) co_return;
  QPointer<MeshCall> self(this);
  co_await _refreshIceServers();
  if (!self) co_return;
  _buildingLinks.erase(deviceId);
  // During the fetch the call may have ended, or the peer may have left or lost its admission; a
  // connection would then serve nobody.
  if (_status == MeshCallStatus::ended || !_stack || !participant(deviceId) || !_signaling ||
      !_signaling->isAdmitted(deviceId)) {
    co_return;
  }
  const LinkPtr fresh = _createLink(deviceId, true);
  _run(fresh, [this, fresh] { return _offer(fresh, false); });
}

// Queues a negotiation step of the link. Steps contain waits, and two of them interleaved would
// set descriptions in the wrong order, so one runner takes them one after another.
void MeshCall::_run(const LinkPtr& link, std::function<QCoro::Task<void>()> operation) {
  link->chain.push_back(std::move(operation));
  if (link->chainRunning) return;
  link->chainRunning = true;
  QCoro::connect(_drain(link), this, [] {});
}

// The link is taken by value, so it stays alive through the waits even after it has left _links.
QCoro::Task<void> MeshCall::_drain(LinkPtr link) {
  QPointer<MeshCall> self(this);
  while (!link->chain.empty()) {
    auto operation = std::move(link->chain.front());
    link->chain.pop_front();
    // Steps left over on a closed link are discarded rather than run.
    if (link->closed) continue;
    // A failed step is logged and the next one still runs; otherwise one bad message would block
    // the link's queue.
    try {
      co_await operation();
    } catch (const std::exception& error) {
      if (!self) co_return;
      _log(QStringLiteral("[Chamada] Conexão ") + link->peer.left(8) + QStringLiteral(": ") +
           QString::fromUtf8(error.what()));
    }
    if (!self) co_return;
  }
  link->chainRunning = false;
}

// Must run inside the link's queue. It creates an offer, adjusts it to the audio mode, sets it
// locally and sends it, and gives up if the link closes during a wait.
QCoro::Task<void> MeshCall::_offer(LinkPtr link, bool iceRestart) {
  QPointer<MeshCall> self(this);
  if (link->closed) co_return;
  webrtc::PeerConnection::OfferOptions options;
  options.iceRestart = iceRestart;
  SessionDescription offer = co_await link->pc->createOffer(options);
  if (!self || link->closed) co_return;
  // Changed before it is set, so that the peer receives the same text that this side applied.
  offer.sdp = CallQuality::mungeOpus(offer.sdp, _audioMode);
  co_await link->pc->setLocalDescription(offer);
  if (!self || link->closed) co_return;
  _send(link->peer, Json{{"k", "offer"}, {"sdp", offer.sdp.toStdString()}});
}

// Called on the offering side. The turn may come much later, so the link is held weakly and
// checked again when it does.
void MeshCall::_restartIce(const LinkPtr& link) {
  const QString device = link->peer;
  std::weak_ptr<Link> weak = link;
  _whenFresh(device, [this, weak, device] {
    const LinkPtr link = weak.lock();
    if (!link || link->closed || _status == MeshCallStatus::ended) return;
    if (_stack->capabilities().iceRestart) {
      _run(link, [this, link] { return _offer(link, true); });
      return;
    }
    // A stack that cannot restart ICE gets a fresh connection, as after too many restarts.
    QCoro::connect(_offerOnFreshLink(device), this, [] {});
  });
}

void MeshCall::_onOffer(const QString& device, QString sdp) {
  LinkPtr link;
  if (const auto it = _links.find(device); it != _links.end()) link = it->second;
  // The roles are fixed by _iOffer, so an offer that reaches the offering side is ignored.
  if (link && link->offerer) return;
  // An offer for a new transport session (the peer built a fresh connection) needs a fresh
  // answering connection: this one cannot take new ICE credentials or a new certificate. Each
  // costs a connection and a relay allocation, so it waits its turn.
  if (link && !link->closed && link->remoteSet && webrtc::startsNewSession(link->pc->remoteDescription(), sdp)) {
    _whenFresh(device, [this, device, sdp] { QCoro::connect(_answerOnFreshLink(device, sdp), this, [] {}); });
    return;
  }
  // The first offer, or one after the link was closed, is answered without waiting for a turn.
  if (!link || link->closed) {
    QCoro::connect(_answerOnFreshLink(device, sdp), this, [] {});
    return;
  }
  // A further offer within the same session, for example after a change of audio mode, is answered
  // on the existing connection.
  _answerOffer(device, sdp, false);
}

// Answers on a new connection. A later offer from the same device overwrites the waiting entry,
// and the earlier coroutine then finds another sdp and stops.
QCoro::Task<void> MeshCall::_answerOnFreshLink(QString deviceId, QString sdp) {
  // The offer's candidates follow it at once; they wait here with it while the servers come.
  _waitingAnswers[deviceId] = WaitingAnswer{sdp, {}};
  QPointer<MeshCall> self(this);
  co_await _refreshIceServers();
  if (!self) co_return;
  const auto it = _waitingAnswers.find(deviceId);
  if (it == _waitingAnswers.end() || it->second.sdp != sdp) co_return;  // a later offer took over
  std::vector<IceCandidate> early = std::move(it->second.ice);
  _waitingAnswers.erase(it);
  _answerOffer(deviceId, sdp, true);
  // No link may have been made, since the call can have ended during the refresh.
  const auto made = _links.find(deviceId);
  if (made == _links.end() || made->second->offerer || made->second->closed) co_return;
  // These are queued behind the step that sets the remote description, so they run after it.
  for (IceCandidate& candidate : early) _addRemoteCandidate(made->second, std::move(candidate));
}

void MeshCall::_addRemoteCandidate(const LinkPtr& link, IceCandidate candidate) {
  _run(link, [link, candidate = std::move(candidate)]() -> QCoro::Task<void> {
    // Tested when the step runs, not when the candidate arrives, because an earlier step in the
    // queue may set the description in between.
    if (link->remoteSet) {
      co_await link->pc->addIceCandidate(candidate);
    } else if (link->pendingIce.size() < kMaxPendingIce) {
      link->pendingIce.push_back(candidate);
    }
  });
}

// Sets the offer and replies to it. `fresh` forces a new connection; otherwise an open link is
// used again.
void MeshCall::_answerOffer(const QString& device, const QString& sdp, bool fresh) {
  if (_status == MeshCallStatus::ended || !_stack) return;
  LinkPtr link;
  if (const auto it = _links.find(device); it != _links.end()) link = it->second;
  if (link && link->offerer) return;
  if (fresh || !link || link->closed) link = _createLink(device, false);

  _run(link, [this, link, sdp]() -> QCoro::Task<void> {
    QPointer<MeshCall> self(this);
    // Named first: an aggregate built inside an awaited call is destroyed twice by this compiler.
    const SessionDescription remote{SdpType::offer, sdp};
    co_await link->pc->setRemoteDescription(remote);
    if (!self || link->closed) co_return;
    link->remoteSet = true;
    // All slots negative means that this is the first offer on the link. A renegotiation keeps the
    // mapping and the tracks already attached.
    if (std::all_of(link->slotMap.begin(), link->slotMap.end(), [](int s) { return s < 0; })) _fillAnsweringSlots(link);
    SessionDescription answer = co_await link->pc->createAnswer();
    if (!self || link->closed) co_return;
    answer.sdp = CallQuality::mungeOpus(answer.sdp, _audioMode);
    co_await link->pc->setLocalDescription(answer);
    if (!self || link->closed) co_return;
    _send(link->peer, Json{{"k", "answer"}, {"sdp", answer.sdp.toStdString()}});
    // Candidates that arrived before the description was set were held back; the connection can
    // take them now.
    co_await _flushPending(link);
  });
}

QCoro::Task<void> MeshCall::_flushPending(LinkPtr link) {
  QPointer<MeshCall> self(this);
  // Moved into a local list, so the waits below do not run over a member that others may change.
  auto pending = std::move(link->pendingIce);
  link->pendingIce.clear();
  for (auto& candidate : pending) {
    try {
      co_await link->pc->addIceCandidate(candidate);
    } catch (const std::exception&) {
      // A candidate the connection refuses is skipped.
    }
    if (!self || link->closed) co_return;
  }
}

// Dispatches a message on its "k" field. Unknown kinds and fields of the wrong type are ignored,
// because the content comes from another device.
void MeshCall::onPeerSignal(const MeshPeerInfo& peer, const Json& m) {
  if (_status == MeshCallStatus::ended || !m.is_object()) return;
  const QString device = peer.badge.deviceId;
  const std::optional<QString> kind = textOf(m, "k");
  if (!kind) return;
  LinkPtr link;
  if (const auto it = _links.find(device); it != _links.end()) link = it->second;

  if (*kind == QLatin1String("offer")) {
    if (const auto sdp = textOf(m, "sdp")) _onOffer(device, *sdp);
  } else if (*kind == QLatin1String("answer")) {
    const auto sdp = textOf(m, "sdp");
    if (!sdp || !link) return;
    _run(link, [this, link, sdp = *sdp]() -> QCoro::Task<void> {
      QPointer<MeshCall> self(this);
      // An answer fits only while an offer is open. A duplicate, or one for a negotiation already
      // completed, would make the connection throw.
      if (link->pc->signalingState() != SignalingState::haveLocalOffer) co_return;  // stale
      const SessionDescription remote{SdpType::answer, sdp};
      co_await link->pc->setRemoteDescription(remote);
      if (!self || link->closed) co_return;
      link->remoteSet = true;
      co_await _flushPending(link);
    });
  } else if (*kind == QLatin1String("ice")) {
    const auto line = textOf(m, "c");
    if (!line || line->isEmpty() || line->toUtf8().size() >= kMaxCandidateBytes) return;
    IceCandidate candidate;
    candidate.candidate = *line;
    candidate.sdpMid = textOf(m, "m");
    if (const auto it = m.find("i"); it != m.end() && it->is_number_integer()) candidate.sdpMLineIndex = it->get<int>();
    // More than a real gathering ever yields is dropped: the peer cannot grow these queues.
    if (const auto waiting = _waitingAnswers.find(device); waiting != _waitingAnswers.end()) {
      if (waiting->second.ice.size() < kMaxPendingIce) waiting->second.ice.push_back(std::move(candidate));
      return;
    }
    if (link) _addRemoteCandidate(link, std::move(candidate));
  } else if (*kind == QLatin1String("state")) {
    MeshParticipant* participant = _participant(device);
    if (!participant) return;
    // In radio mode an open microphone means that the peer is talking. The tone sounds when that
    // begins and when it ends: radio on with mic going from off to on gives one beep.
    const bool before = participant->radio && participant->mic;
    participant->mic = !jsonIsFalse(m, "mic");
    participant->radio = jsonIsTrue(m, "radio");
    const bool after = participant->radio && participant->mic;
    if (before != after) _beep();
    participant->cam = jsonIsTrue(m, "cam");
    participant->screen = jsonIsTrue(m, "screen");
    // The qualities the peer wants to receive from this device. A missing or null entry means no
    // wish.
    if (const auto want = m.find("want"); want != m.end() && want->is_object() && link) {
      const auto cam = want->contains("cam") ? parseVideoQuality((*want)["cam"]) : std::nullopt;
      const auto screen = want->contains("screen") ? parseVideoQuality((*want)["screen"]) : std::nullopt;
      if (cam != link->wantCam || screen != link->wantScreen) {
        link->wantCam = cam;
        link->wantScreen = screen;
        // Applying rebuilds encoder settings: wishes that change faster are taken together.
        if (!link->wishTimer) {
          std::weak_ptr<Link> weak = link;
          link->wishTimer = _env.timers->start(kWishDelay, PushTimerSource::Repeat::once, [this, weak] {
            const LinkPtr link = weak.lock();
            if (!link) return;
            link->wishTimer.reset();
            _applySendParams(link);
          });
        }
      }
    }
    _notify();
  } else if (*kind == QLatin1String("reneg")) {
    // The answering side uses this to ask for a new offer, which the offering side alone can make.
    if (!link || !link->offerer || link->closed) return;
    if (jsonIsTrue(m, "ice")) {
      _restartIce(link);
    } else {
      _run(link, [this, link] { return _offer(link, false); });
    }
  } else if (*kind == QLatin1String("bye")) {
    // The other side of a one-to-one call gave up on a connection that never came (or came back):
    // this side says so in the same words, though its own limit has not run out yet.
    const std::optional<QString> reason = textOf(m, "reason");
    // endNoticeFor acts as the list of accepted reasons: "falha" and "queda" have a text, and any
    // other goodbye is an ordinary hang-up.
    if (_config.kind == MeshCallKind::direct && reason && endNoticeFor(*reason)) {
      _log(QStringLiteral("[Chamada] ") + device.left(8) + QStringLiteral(" desistiu da conexão (") + *reason + u')');
      _endWithNotice(*reason);
      return;
    }
    _dropParticipant(device);
    // _dropParticipant ends a one-to-one call only if it was connected before. This covers a peer
    // who hangs up earlier; the status test avoids ending the call twice.
    if (_config.kind == MeshCallKind::direct && _participants.empty() && _status != MeshCallStatus::ended) {
      QCoro::connect(leave(QStringLiteral("desligou")), this, [] {});
    }
  }
}

// Runs for new peers and for those who come back. A returning device keeps its participant entry,
// and its link if that is still open.
void MeshCall::onPeerJoined(const MeshPeerInfo& peer) {
  if (_status == MeshCallStatus::ended) return;
  const QString device = peer.badge.deviceId;
  const QString name = _config.displayName ? _config.displayName(peer.badge.account, peer.badge.name)
                                           : peer.badge.name;
  MeshParticipant* participant = _participant(device);
  if (!participant) {
    auto made = std::make_unique<MeshParticipant>();
    made->deviceId = device;
    made->account = peer.badge.account;
    participant = made.get();
    _participants.push_back(std::move(made));
  }
  participant->name = name;

  // The newcomer may take the room past the size where video is allowed, so the camera is switched
  // off and the user is told.
  if (_cam && !cameraAllowed()) {
    _notice = QStringLiteral("Câmera desligada: com mais de 5 pessoas a sala fica só com voz e tela.");
    QCoro::connect(setCamera(false), this, [](const std::optional<QString>&) {});
  }

  LinkPtr link;
  if (const auto it = _links.find(device); it != _links.end() && !it->second->closed) link = it->second;
  if (link) {
    // Back before the grace period ended, so the removal planned by onPeerLeft is cancelled.
    link->graceTimer.reset();
    const auto state = participant->connectionState;
    const bool live = state == PeerConnectionState::connected || state == PeerConnectionState::connecting;
    // A link that is neither up nor on its way needs a push, and the offering side gives it. The
    // other side waits for the offer.
    if (!live && link->offerer) _restartIce(link);
  } else if (_iOffer(peer)) {
    QCoro::connect(_offerOnFreshLink(device), this, [] {});
  }
  _sendState(device);
  _watchConnections();
  _notify();
}

void MeshCall::_onConnectionState(const LinkPtr& link, PeerConnectionState state) {
  if (MeshParticipant* participant = _participant(link->peer)) participant->connectionState = state;
  // The stack's word replaces what the statistics made of the link.
  link->stalled = false;
  // Restarts the clock of the stall check, so that a link just connected is not judged by an
  // earlier silence.
  link->bytesMovedMs = _now();
  std::weak_ptr<Link> weak = link;
  switch (state) {
    case PeerConnectionState::disconnected:
    case PeerConnectionState::failed:
      // A new connection may follow, on either side: have current TURN credentials for it.
      if (!_iceRefreshing) QCoro::connect(_refreshIceServers(), this, [] {});
      break;
    default:
      break;
  }
  switch (state) {
    case PeerConnectionState::disconnected:
      // Such a state often heals by itself, so recovery waits a moment. A change to connected
      // cancels the timer.
      link->recoverTimer = _env.timers->start(kRecoverDelay, PushTimerSource::Repeat::once, [this, weak] {
        if (const LinkPtr link = weak.lock()) _recover(link);
      });
      break;
    case PeerConnectionState::failed:
      if (link->pc->identityRejected()) {
        // Someone else completed the handshake: a new connection would meet the same party,
        // so the link is closed and not tried again.
        const MeshParticipant* participant = this->participant(link->peer);
        _notice = QStringLiteral("A conexão com %1 não passou na verificação de segurança e foi encerrada.")
                      .arg(participant ? participant->name : link->peer.left(8));
        // Put off to the next turn of the loop, because this code runs inside a signal of the very
        // connection that would be closed.
        QTimer::singleShot(0, this, [this, weak] {
          if (const LinkPtr link = weak.lock()) _closeLink(link);
        });
        break;
      }
      _recover(link);
      break;
    case PeerConnectionState::connected:
      // A new outage starts with the full number of restarts again.
      link->attempts = 0;
      link->recoverTimer.reset();
      _sendState(link->peer);
      _applySendParams(link);
      break;
    default:
      break;
  }
  updateStatus();
  _notify();
}

// Tries to bring a failed or interrupted link back. Nothing is done when the link is closed,
// refused by the identity check or already connected again, or when its peer is not admitted to
// the room.
void MeshCall::_recover(const LinkPtr& link) {
  if (link->closed || _status == MeshCallStatus::ended || !_signaling || link->pc->identityRejected()) return;
  const MeshParticipant* participant = this->participant(link->peer);
  if (participant && participant->connectionState == PeerConnectionState::connected) return;
  if (!_signaling->isAdmitted(link->peer)) return;
  if (link->offerer) {
    link->attempts += 1;
    // After kMaxIceRestarts attempts a restart no longer seems to help, so the whole connection is
    // rebuilt, in its turn.
    if (link->attempts > kMaxIceRestarts) {
      const QString device = link->peer;
      std::weak_ptr<Link> weak = link;
      _whenFresh(device, [this, weak, device] {
        const LinkPtr link = weak.lock();
        if (link && !link->closed && _status != MeshCallStatus::ended) {
          QCoro::connect(_offerOnFreshLink(device), this, [] {});
        }
      });
    } else {
      _restartIce(link);
    }
  } else {
    // The answering side cannot restart ICE itself. It asks, and the peer's onPeerSignal leads to
    // _restartIce there.
    _send(link->peer, Json{{"k", "reneg"}, {"ice", true}});
  }
}

// Finds which slot a received track belongs to and shows it. The mid is preferred, and the slot
// map serves when the mid is not a number yet.
void MeshCall::_onTrack(const LinkPtr& link, int transceiver, std::shared_ptr<MediaTrack> track) {
  int slot = -1;
  for (const auto& info : link->pc->transceivers()) {
    if (info.index != transceiver) continue;
    bool ok = false;
    const int mid = info.mid.toInt(&ok);
    if (ok) slot = mid;
  }
  if (slot < 0) {
    const auto at = std::find(link->slotMap.begin(), link->slotMap.end(), transceiver);
    slot = at == link->slotMap.end() ? -1 : int(at - link->slotMap.begin());
  }
  MeshParticipant* participant = _participant(link->peer);
  // Received audio needs no renderer, so the work below is for video.
  if (!participant || !track || track->kind() == MediaKind::audio) return;
  // Anything that is not the screen slot is shown as the camera, including a track whose slot
  // stayed unknown at -1.
  auto& renderer = slot == kScreenSlot ? participant->screenRenderer : participant->camRenderer;
  (slot == kScreenSlot ? link->screenStream : link->camStream) = track;
  if (!renderer) {
    renderer = std::make_unique<webrtc::VideoRenderer>();
    renderer->initialize();
  }
  renderer->setSource(track);
  _notify();
}

// Leaving the room does not by itself end a link: media flow directly between the devices, so a
// working connection may outlast a short loss of the room.
void MeshCall::onPeerLeft(const MeshPeerInfo& peer, PeerGone why) {
  if (_status == MeshCallStatus::ended) return;
  const QString device = peer.badge.deviceId;
  const auto it = _links.find(device);
  const MeshParticipant* participant = this->participant(device);
  // A link that is up, or only down for a moment (a network change), keeps its peer through a
  // rejoin; so does any link when it is this device's room connection that dropped.
  const auto state = participant ? participant->connectionState : std::nullopt;
  const bool keep = state == PeerConnectionState::connected || state == PeerConnectionState::disconnected ||
                    why == PeerGone::roomLost;
  if (it == _links.end() || it->second->closed || !participant || !keep) {
    _dropParticipant(device);
    return;
  }
  std::weak_ptr<Link> weak = it->second;
  // After the grace period the peer stays if it is admitted again or its media is connected;
  // otherwise it is dropped.
  it->second->graceTimer = _env.timers->start(kLeaveGrace, PushTimerSource::Repeat::once, [this, weak, device] {
    const LinkPtr link = weak.lock();
    if (!link || link->closed) return;
    if (_signaling && _signaling->isAdmitted(device)) return;
    const MeshParticipant* participant = this->participant(device);
    if (participant && participant->connectionState == PeerConnectionState::connected) return;
    // Gone from the room without a goodbye and its media down: in a one-to-one call that ends
    // the call, and the user learns why.
    if (_config.kind == MeshCallKind::direct && _wasConnected && _participants.size() == 1) {
      _notice = _endNotice = endNoticeFor(QStringLiteral("queda"));
      _notify();
    }
    _dropParticipant(device);
  });
}

// Removes all that is kept for a device: gate, waiting answer, link and participant. An unknown
// device is harmless, as each part is looked up first.
void MeshCall::_dropParticipant(const QString& deviceId) {
  _freshGates.erase(deviceId);
  _waitingAnswers.erase(deviceId);
  if (const auto it = _links.find(deviceId); it != _links.end()) {
    // A copy of the pointer keeps the link alive after the map entry is gone, until it has been
    // closed.
    LinkPtr link = it->second;
    _links.erase(it);
    _closeLink(link);
  }
  const auto at = std::find_if(_participants.begin(), _participants.end(),
                               [&](const auto& p) { return p->deviceId == deviceId; });
  if (at != _participants.end()) {
    _disposeRenderers(**at);
    _participants.erase(at);
  }
  updateStatus();
  // Once connected, a one-to-one call without its peer is over. Before the first connection the
  // call stays open, since the other side may still come.
  if (_config.kind == MeshCallKind::direct && _wasConnected && _participants.empty() &&
      _status != MeshCallStatus::ended) {
    QCoro::connect(leave(QStringLiteral("desligou")), this, [] {});
    return;
  }
  _notify();
}

void MeshCall::_closeLink(const LinkPtr& link) {
  if (link->closed) return;
  // Set first, so that suspended steps see it when they resume and a second close returns at once.
  link->closed = true;
  link->graceTimer.reset();
  link->recoverTimer.reset();
  link->wishTimer.reset();
  link->camStream.reset();
  link->screenStream.reset();
  // The queued steps hold the link by shared pointer while the link holds the queue. Clearing it
  // breaks that circle and lets the link be freed.
  link->chain.clear();
  try {
    // Signals are cut before the close, so that the state change it causes does not start a
    // recovery.
    link->pc->disconnect(this);
    link->pc->close();
  } catch (const std::exception&) {
    // Leaving always completes.
  }
}

// The source is taken away before the renderer goes, so no frame is delivered to a renderer being
// deleted.
void MeshCall::_disposeRenderers(MeshParticipant& participant) {
  for (auto* renderer : {&participant.camRenderer, &participant.screenRenderer}) {
    if (!*renderer) continue;
    (*renderer)->setSource(nullptr);
    (*renderer)->dispose();
    renderer->reset();
  }
}

void MeshCall::onRoomConnected(bool welcomed, int admittedPeers) {
  if (_status == MeshCallStatus::ended) return;
  (void)welcomed;
  // The count does not include this device: with a limit of 8, eight admitted peers mean that it
  // would be the ninth.
  if (_config.kind == MeshCallKind::group && admittedPeers >= kMaxPeople) {
    onRoomFull();
    return;
  }
  // The first welcome alone can report an empty room. A reconnect to a room that has emptied since
  // does not announce the call again.
  if (_firstWelcome) {
    _firstWelcome = false;
    if (admittedPeers == 0 && _config.onOpenedEmptyRoom) _config.onOpenedEmptyRoom();
  }
  updateStatus();
}

void MeshCall::onRoomFull() {
  if (_status == MeshCallStatus::ended) return;
  _notice = QStringLiteral("A sala está cheia (máximo de 8 pessoas).");
  QCoro::connect(leave(QStringLiteral("cheia")), this, [] {});
}

// Derives the status from the links and the room connection: one connected peer makes it active, a
// room without one waiting, and neither of them connecting. An ended call keeps its status.
void MeshCall::updateStatus() {
  if (_status == MeshCallStatus::ended) return;
  const bool connected = connectedCount() > 0;
  if (connected) {
    _wasConnected = true;
    // Set at the first connection and kept through later drops, so it marks the beginning of the
    // conversation.
    if (!_connectedSince) {
      _connectedSince = QDateTime::fromMSecsSinceEpoch(_now());
      _platform.setSpeaker(_speaker);
    }
  }
  const MeshCallStatus next = connected ? MeshCallStatus::active
                              : (_signaling && _signaling->isConnected()) ? MeshCallStatus::waiting
                                                                          : MeshCallStatus::connecting;
  // Before the early return, because the set of participants can change while the status stays the
  // same.
  _watchConnections();
  if (next == _status) return;
  _status = next;
  _notify();
}

// Gives none for reasons that need no explanation, such as "desligou". onPeerSignal relies on that
// to tell a failed connection from a hang-up.
std::optional<QString> MeshCall::endNoticeFor(const QString& reason) {
  if (reason == QLatin1String("falha")) return QStringLiteral("Não foi possível conectar a chamada.");
  if (reason == QLatin1String("queda")) return QStringLiteral("A conexão caiu e não voltou. A chamada foi encerrada.");
  return std::nullopt;
}

// Keeps a time limit running while there are participants but no connection to any of them. One
// connected peer, an empty room or the end of the call cancels it.
void MeshCall::_watchConnections() {
  const bool nobodyConnected = _status != MeshCallStatus::ended && _signaling && !_participants.empty() &&
                               connectedCount() == 0;
  if (!nobodyConnected) {
    _connectTimer.reset();
    return;
  }
  // A running limit is not started anew, so repeated joins and state changes cannot put off the
  // end.
  if (_connectTimer) return;
  _connectTimer = _env.timers->start(kConnectLimit, PushTimerSource::Repeat::once, [this] {
    _connectTimer.reset();
    _endUnconnected();
  });
}

void MeshCall::_endUnconnected() {
  if (_status == MeshCallStatus::ended || _participants.empty() || connectedCount() > 0) return;
  // "queda" when the call had worked before, "falha" when it was never connected; the peer
  // receives the same word.
  const QString reason = _wasConnected ? QStringLiteral("queda") : QStringLiteral("falha");
  QStringList devices;
  for (const auto& participant : _participants) devices.append(participant->deviceId.left(8));
  _log(QStringLiteral("[Chamada] Sem conexão com ") + devices.join(QStringLiteral(", ")) + QStringLiteral(" há ") +
       QString::number(kConnectLimit.count() / 1000) + QStringLiteral(" s (") + reason + u')');
  // Said before the room's own goodbye, so that the other side ends with the same words.
  for (const auto& participant : _participants) {
    _send(participant->deviceId, Json{{"k", "bye"}, {"reason", reason.toStdString()}});
  }
  _endWithNotice(reason);
}

void MeshCall::_endWithNotice(const QString& reason) {
  // Notified before the end: the pages show a call's notices only while it runs.
  _notice = _endNotice = endNoticeFor(reason);
  _notify();
  QCoro::connect(leave(reason), this, [] {});
}

void MeshCall::_sendState(const QString& deviceId) {
  const MeshParticipant* participant = this->participant(deviceId);
  if (!participant) return;
  // In radio mode "mic" tells whether the user is talking right now, and the receiver turns that
  // into its tone. Otherwise it is the plain microphone switch.
  Json signal{{"k", "state"},
              {"mic", _radio ? _talking : _micOn},
              {"radio", _radio},
              {"cam", _cam},
              {"screen", _screen}};
  // These are this side's wishes about the peer's video, so they differ from one recipient to the
  // next.
  signal["want"] = Json{{"cam", qualityJson(participant->wantCam)}, {"screen", qualityJson(participant->wantScreen)}};
  _send(deviceId, std::move(signal));
}

void MeshCall::_broadcastState() {
  // Over the ids: a send whose socket fails at once reports the room lost, which drops people.
  QStringList devices;
  for (const auto& participant : _participants) devices.append(participant->deviceId);
  for (const QString& device : devices) _sendState(device);
}

// Without signalling, before the room is opened or after the call ended, the message is dropped
// silently.
void MeshCall::_send(const QString& deviceId, Json signal) {
  if (_signaling) (void)_signaling->send(deviceId, signal);
}

// --- Media ---

webrtc::AudioCaptureOptions MeshCall::_micOptions() const {
  webrtc::AudioCaptureOptions options;
  // The high-fidelity mode records in stereo without voice processing, which would alter music.
  // Other modes keep the default options.
  if (_audioMode == AudioMode::altaFidelidade) {
    options.voiceProcessing = false;
    options.channels = 2;
  }
  options.sampleRate = 48000;
  return options;
}

// Stops the track and empties the caller's pointer. A failing stop is swallowed so that the rest
// of a teardown still runs.
void MeshCall::_stopTrack(std::shared_ptr<MediaTrack>& track) {
  if (!track) return;
  try {
    track->stop();
  } catch (const std::exception&) {
  }
  track.reset();
}

// A copy that shares ownership, so callers can loop over it, even across waits, while links are
// added or dropped.
QList<MeshCall::LinkPtr> MeshCall::_openLinks() const {
  QList<LinkPtr> open;
  for (const auto& [device, link] : _links) {
    if (!link->closed) open.append(link);
  }
  return open;
}

// Maps the transceivers that came with the offer onto the slots by ascending mid: mids 2, 0, 1 are
// taken as 0, 1, 2. A peer offering fewer lines leaves the remaining slots at their negative
// value.
void MeshCall::_fillAnsweringSlots(const LinkPtr& link) {
  auto transceivers = link->pc->transceivers();
  std::stable_sort(transceivers.begin(), transceivers.end(),
                   [](const auto& a, const auto& b) { return midNumber(a.mid) < midNumber(b.mid); });
  for (int slot = 0; slot < 4 && slot < transceivers.size(); ++slot) {
    link->slotMap[std::size_t(slot)] = transceivers[slot].index;
    try {
      // A transceiver made by a remote offer starts as receive-only. Opened for sending before the
      // answer, it can later carry a camera or screen without another negotiation.
      link->pc->setDirection(transceivers[slot].index, webrtc::TransceiverDirection::sendRecv);
    } catch (const std::exception&) {
    }
  }
  _attachLocalTracks(link);
  _preferCodecs(link);
}

void MeshCall::_attachLocalTracks(const LinkPtr& link) {
  // The last entry is null because no audio is captured with the screen. Switched-off sources are
  // null too, and their lines stay negotiated but empty.
  const std::array<std::shared_ptr<MediaTrack>, 4> tracks{_mic, _cam ? _camera : nullptr,
                                                          _screen ? _screenTrack : nullptr, nullptr};
  for (int slot = 0; slot < 4; ++slot) {
    const int transceiver = link->slotMap[std::size_t(slot)];
    if (transceiver < 0) continue;
    try {
      link->pc->setTrack(transceiver, tracks[std::size_t(slot)]);
    } catch (const std::exception& error) {
      _log(QStringLiteral("[Chamada] replaceTrack(") + QString::number(slot) + QStringLiteral("): ") +
           QString::fromUtf8(error.what()));
    }
  }
}

// Swaps the track on the links already open, which needs no new offer. A link that refuses is
// logged and the others still get the track.
void MeshCall::_replaceOnAll(int slot, const std::shared_ptr<MediaTrack>& track) {
  for (const LinkPtr& link : _openLinks()) {
    const int transceiver = link->slotMap[std::size_t(slot)];
    if (transceiver < 0) continue;
    try {
      link->pc->setTrack(transceiver, track);
    } catch (const std::exception& error) {
      _log(QStringLiteral("[Chamada] replaceTrack(") + QString::number(slot) + QStringLiteral("): ") +
           QString::fromUtf8(error.what()));
    }
  }
}

void MeshCall::_preferCodecs(const LinkPtr& link) {
  if (!_stack) return;  // the call is over
  QList<webrtc::CodecCapability> codecs;
  try {
    codecs = _stack->receiverCapabilities(MediaKind::video);
  } catch (const std::exception& error) {
    _log(QStringLiteral("[Chamada] Capacidades de vídeo: ") + QString::fromUtf8(error.what()));
    return;
  }
  // With no capabilities known the connection keeps its own codec order.
  if (codecs.isEmpty()) return;
  const std::vector<webrtc::CodecCapability> all(codecs.begin(), codecs.end());
  const std::function<QString(const webrtc::CodecCapability&)> mime = [](const auto& c) { return c.mimeType; };
  // Camera and screen are sorted by different preferences, so the order is set separately for each
  // line.
  for (const int slot : {kCamSlot, kScreenSlot}) {
    const int transceiver = link->slotMap[std::size_t(slot)];
    if (transceiver < 0) continue;
    const auto sorted = CallQuality::sortCodecs(
        all, slot == kCamSlot ? CallQuality::cameraCodecOrder() : CallQuality::screenCodecOrder(), mime);
    try {
      link->pc->setCodecPreferences(transceiver, QList<webrtc::CodecCapability>(sorted.begin(), sorted.end()));
    } catch (const std::exception& error) {
      _log(QStringLiteral("[Chamada] Codec do transceptor ") + QString::number(slot) + QStringLiteral(": ") +
           QString::fromUtf8(error.what()));
    }
  }
}

// Reads the current parameters and writes them back with the given limits. An unset rate, scale or
// degradation keeps its present value, while the bitrate is replaced in any case.
void MeshCall::_setSlotLimits(const LinkPtr& link, int slot, const webrtc::SendParameters& limits) {
  const int transceiver = link->slotMap[std::size_t(slot)];
  if (transceiver < 0) return;
  try {
    webrtc::SendParameters parameters = link->pc->sendParameters(transceiver);
    parameters.maxBitrateKbps = limits.maxBitrateKbps;
    if (limits.maxFramerate) parameters.maxFramerate = limits.maxFramerate;
    if (limits.scaleResolutionDownBy) parameters.scaleResolutionDownBy = limits.scaleResolutionDownBy;
    if (limits.degradation) parameters.degradation = limits.degradation;
    link->pc->setSendParameters(transceiver, parameters);
  } catch (const std::exception& error) {
    _log(QStringLiteral("[Chamada] Parâmetros de envio (") + QString::number(slot) + QStringLiteral("): ") +
         QString::fromUtf8(error.what()));
  }
}

// Works out the send limits of one link from the number of open links, the streams being sent and
// the peer's wishes. A change in one of these needs a new call.
void MeshCall::_applySendParams(const LinkPtr& link) {
  if (link->closed) return;
  const int peers = int(_openLinks().size());
  const int streams = (_cam ? 1 : 0) + (_screen ? 1 : 0);
  webrtc::SendParameters mic;
  mic.maxBitrateKbps = CallQuality::micKbps(_audioMode);
  _setSlotLimits(link, kMicSlot, mic);
  const auto toParameters = [](const SlotLimits& limits) {
    webrtc::SendParameters parameters;
    parameters.maxBitrateKbps = limits.kbps;
    parameters.maxFramerate = double(limits.fps);
    parameters.scaleResolutionDownBy = limits.scaleDown;
    parameters.degradation = degradationOf(limits.degradation);
    return parameters;
  };
  if (_cam) {
    _setSlotLimits(link, kCamSlot,
                   toParameters(CallQuality::cameraLimits(_audioMode, peers, streams, _camQuality, link->wantCam)));
  }
  if (_screen) {
    // The actual height of the captured screen, when known, goes into the choice of limits.
    const std::optional<int> height = _screenTrack ? _screenTrack->height() : std::nullopt;
    _setSlotLimits(link, kScreenSlot,
                   toParameters(CallQuality::screenLimits(_audioMode, peers, streams, _screenMotion,
                                                          _screenQuality, link->wantScreen, height)));
    webrtc::SendParameters audio;
    audio.maxBitrateKbps = CallQuality::kScreenAudioKbps;
    _setSlotLimits(link, kScreenAudioSlot, audio);
  }
}

// A stream switched on or off changes the limits towards all peers, so they are set again on each
// open link.
void MeshCall::_applyAllSendParams() {
  for (const LinkPtr& link : _openLinks()) _applySendParams(link);
}

// Mutes by disabling the track, which stays open and attached. In radio mode it is live only while
// the user talks.
void MeshCall::_applyMicEnabled() {
  if (_mic) _mic->setEnabled(_radio ? _talking : _micOn);
}

void MeshCall::_beep() {
  // The tone player is created at the first beep. If that fails it is not tried again, and the
  // call goes on without tones.
  if (!_tones && !_tonesFailed) {
    try {
      _tones = _env.tones();
    } catch (const std::exception&) {
      _tonesFailed = true;
    }
  }
  if (!_tones) return;
  try {
    _tones->beep();
  } catch (const std::exception&) {
  }
}

QCoro::Task<void> MeshCall::setMic(bool on) {
  QPointer<MeshCall> self(this);
  // Opens the device just when there is no track yet, as after a failed start. Ordinary muting and
  // unmuting keeps the open one.
  if (on && !_mic && _stack) {
    try {
      auto mic = co_await _stack->mediaDevices().openMicrophone(_micOptions());
      if (!self) co_return;
      if (_status == MeshCallStatus::ended) {
        _stopTrack(mic);
        co_return;
      }
      _mic = std::move(mic);
      _replaceOnAll(kMicSlot, _mic);
    } catch (const std::exception&) {
      if (!self) co_return;
      _notice = QStringLiteral("Sem acesso ao microfone.");
      _notify();
      // Returns with _micOn unchanged, so the peers are not told of a microphone that does not
      // work.
      co_return;
    }
  }
  _micOn = on;
  _applyMicEnabled();
  _broadcastState();
  _notify();
}

void MeshCall::setRadioMode(bool on) {
  if (_radio == on) return;
  _radio = on;
  // Talking starts over at every change of mode, so switching to radio leaves the microphone
  // closed until the button is pressed.
  _talking = false;
  _applyMicEnabled();
  _broadcastState();
  _notify();
}

void MeshCall::pushToTalk(bool pressed) {
  // Repeated presses change nothing, so a key that repeats while held gives one beep and one
  // message.
  if (!_radio || _talking == pressed) return;
  _talking = pressed;
  _applyMicEnabled();
  _beep();
  _broadcastState();
  _notify();
}

QCoro::Task<void> MeshCall::setSpeaker(bool on) {
  _speaker = on;
  _platform.setSpeaker(on);
  _notify();
  co_return;
}

// Returns a text for the user when the camera cannot be used, and none on success, when nothing
// had to change, or when the call ended meanwhile.
QCoro::Task<std::optional<QString>> MeshCall::setCamera(bool on) {
  QPointer<MeshCall> self(this);
  if (_cam == on) co_return std::nullopt;
  if (on) {
    if (!cameraAllowed()) co_return QStringLiteral("Com mais de 5 pessoas a sala fica só com voz e tela.");
    if (!_stack) co_return QStringLiteral("Sem acesso à câmera.");
    const VideoPreset preset = CallQuality::preset(VideoSource::camera, _camQuality);
    webrtc::CameraCaptureOptions options{_frontCamera, preset.width, preset.height, preset.fps};
    std::shared_ptr<MediaTrack> camera;
    try {
      camera = co_await _stack->mediaDevices().openCamera(options);
    } catch (const std::exception& error) {
      if (self) _log(QStringLiteral("[Chamada] Câmera: ") + QString::fromUtf8(error.what()));
      co_return QStringLiteral("Sem acesso à câmera.");
    }
    if (!self) co_return std::nullopt;
    if (_status == MeshCallStatus::ended) {
      // leave() could not know of this track, so it is stopped here; otherwise the camera would
      // stay on after the call.
      _stopTrack(camera);
      co_return std::nullopt;
    }
    _camera = std::move(camera);
    _cam = true;
    if (_rendererReady) _localRenderer->setSource(_camera);
    _platform.updateForeground(true, _config.title, true, _screen);
    _replaceOnAll(kCamSlot, _camera);
    // Video turns the speaker on. Switching the camera off later does not turn it back.
    if (!_speaker) co_await setSpeaker(true);
  } else {
    // The track is taken off the links and the preview before it is stopped, so none of them is
    // left with a dead source.
    _cam = false;
    _replaceOnAll(kCamSlot, nullptr);
    if (_rendererReady) _localRenderer->setSource(nullptr);
    _stopTrack(_camera);
    _platform.updateForeground(true, _config.title, false, _screen);
  }
  _broadcastState();
  _applyAllSendParams();
  _notify();
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> MeshCall::startScreenShare(std::optional<QString> sourceId, bool motion) {
  QPointer<MeshCall> self(this);
  if (_screen) co_return std::nullopt;
  if (!_platform.screenShareSupported() || !_stack || !_stack->mediaDevices().screenCaptureSupported()) {
    co_return QStringLiteral("Compartilhar a tela não funciona neste aparelho.");
  }
  _screenMotion = motion;
  const VideoPreset preset =
      CallQuality::preset(motion ? VideoSource::screenMotion : VideoSource::screen, _screenQuality);
  const bool granted = co_await _platform.requestScreenCapture();
  // A refused permission gives no error text, since the user made that choice.
  if (!self || !granted || _status == MeshCallStatus::ended) co_return std::nullopt;
  // Declared before the capture opens; the failure paths below take it back.
  _platform.updateForeground(true, _config.title, _cam, true);
  std::shared_ptr<MediaTrack> screen;
  try {
    const webrtc::ScreenCaptureOptions options{sourceId, double(preset.fps)};
    screen = co_await _stack->mediaDevices().openScreen(options);
  } catch (const std::exception& error) {
    if (!self) co_return std::nullopt;
    _log(QStringLiteral("[Chamada] Tela: ") + QString::fromUtf8(error.what()));
    _platform.updateForeground(true, _config.title, _cam, false);
    co_return QStringLiteral("Não foi possível compartilhar a tela.");
  }
  if (!self) co_return std::nullopt;
  if (_status == MeshCallStatus::ended) {
    _stopTrack(screen);
    co_return std::nullopt;
  }
  // A missing track or one that is not video cannot fill the screen slot, so it is handled like a
  // failed capture.
  if (!screen || screen->kind() != MediaKind::video) {
    _stopTrack(screen);
    _platform.updateForeground(true, _config.title, _cam, false);
    co_return QStringLiteral("Não foi possível compartilhar a tela.");
  }
  _screenTrack = std::move(screen);
  _screen = true;
  _replaceOnAll(kScreenSlot, _screenTrack);
  _replaceOnAll(kScreenAudioSlot, nullptr);
  _broadcastState();
  _applyAllSendParams();
  _notify();
  co_return std::nullopt;
}

QCoro::Task<void> MeshCall::stopScreenShare() {
  if (!_screen) co_return;
  _screen = false;
  _replaceOnAll(kScreenSlot, nullptr);
  _replaceOnAll(kScreenAudioSlot, nullptr);
  _stopTrack(_screenTrack);
  _platform.updateForeground(true, _config.title, _cam, false);
  _broadcastState();
  _applyAllSendParams();
  _notify();
}

QCoro::Task<QList<webrtc::DesktopSource>> MeshCall::desktopSources() {
  if (!_stack) co_return {};
  try {
    // Failure and a missing stack both look like an empty list to the caller.
    co_return co_await _stack->mediaDevices().desktopSources();
  } catch (const std::exception&) {
    co_return {};
  }
}

QCoro::Task<void> MeshCall::setAudioMode(AudioMode mode) {
  QPointer<MeshCall> self(this);
  if (_audioMode == mode) co_return;
  _audioMode = mode;
  if (_stack && _mic) {
    try {
      auto mic = co_await _stack->mediaDevices().openMicrophone(_micOptions());
      if (!self) co_return;
      if (_status == MeshCallStatus::ended) {
        _stopTrack(mic);
        co_return;
      }
      // The new track is on the links before the old one stops, so the sound is not interrupted.
      // If opening fails, the old microphone stays in use.
      auto old = std::exchange(_mic, std::move(mic));
      _applyMicEnabled();
      _replaceOnAll(kMicSlot, _mic);
      _stopTrack(old);
    } catch (const std::exception&) {
      if (!self) co_return;
    }
  }
  // The Opus settings of a mode are part of the session description, so it must be negotiated
  // again. The offering side makes a new offer, the other side asks for one with "reneg".
  for (const LinkPtr& link : _openLinks()) {
    if (link->offerer) {
      _run(link, [this, link] { return _offer(link, false); });
    } else {
      _send(link->peer, Json{{"k", "reneg"}});
    }
  }
  _applyAllSendParams();
  _notify();
}

QCoro::Task<void> MeshCall::setSendQuality(VideoSource source, VideoQuality quality) {
  QPointer<MeshCall> self(this);
  if (source == VideoSource::camera) {
    if (_camQuality == quality) co_return;
    _camQuality = quality;
    if (_cam && _stack) {
      const VideoPreset preset = CallQuality::preset(VideoSource::camera, quality);
      try {
        const webrtc::CameraCaptureOptions options{_frontCamera, preset.width, preset.height, preset.fps};
        auto camera = co_await _stack->mediaDevices().openCamera(options);
        if (!self) co_return;
        if (_status == MeshCallStatus::ended) {
          _stopTrack(camera);
          co_return;
        }
        // As with the microphone, the new camera replaces the old one on links and preview before
        // the old one stops. A camera that fails to open leaves the old one running.
        auto old = std::exchange(_camera, std::move(camera));
        _replaceOnAll(kCamSlot, _camera);
        if (_rendererReady) _localRenderer->setSource(_camera);
        _stopTrack(old);
      } catch (const std::exception&) {
        if (!self) co_return;
      }
    }
  } else {
    if (_screenQuality == quality) co_return;
    _screenQuality = quality;
    if (_screenTrack) {
      const VideoPreset preset =
          CallQuality::preset(_screenMotion ? VideoSource::screenMotion : VideoSource::screen, quality);
      // The running capture is adjusted in place, so the user does not have to choose the screen
      // again.
      _screenTrack->applyConstraints(preset.width, preset.height, preset.fps);
    }
  }
  _applyAllSendParams();
  _notify();
}

// Stores the wish and sends it with the next state message to that device. None withdraws an
// earlier wish.
void MeshCall::requestQuality(const QString& deviceId, VideoSource source, std::optional<VideoQuality> quality) {
  MeshParticipant* participant = _participant(deviceId);
  if (!participant) return;
  (source == VideoSource::camera ? participant->wantCam : participant->wantScreen) = quality;
  _sendState(deviceId);
  _notify();
}

// Reads the statistics of the links in turn, to notice silent ones and to refresh levels and the
// relay mark.
QCoro::Task<void> MeshCall::_pollStats() {
  QPointer<MeshCall> self(this);
  _statsRunning = true;
  bool changedAny = false;
  bool stateChanged = false;
  for (const LinkPtr& link : _openLinks()) {
    const MeshParticipant* current = participant(link->peer);
    // Stalled links are polled as well, because the return of their data is noticed here.
    if (!current || (current->connectionState != PeerConnectionState::connected && !link->stalled)) continue;
    webrtc::ConnectionStats stats;
    try {
      stats = co_await link->pc->stats();
    } catch (const std::exception&) {
      if (!self) co_return;
      continue;
    }
    if (!self) co_return;
    // Looked up again after the wait, in which the participant may have been removed.
    MeshParticipant* participant = _participant(link->peer);
    if (!participant || link->closed) continue;
    // A stack may keep calling a link connected for many seconds after the network went away;
    // the bytes that stop arriving tell it sooner. Nothing is judged before anything arrived.
    const qint64 now = _now();
    // Bytes that arrived since the last poll prove that the link lives and end a stall that was
    // declared earlier.
    if (stats.bytesReceived != link->bytesSeen) {
      link->bytesSeen = stats.bytesReceived;
      link->bytesMovedMs = now;
      if (link->stalled) {
        link->stalled = false;
        participant->connectionState = PeerConnectionState::connected;
        _log(QStringLiteral("[Chamada] Conexão ") + link->peer.left(8) + QStringLiteral(": voltou a receber"));
        stateChanged = true;
      }
    } else if (!link->stalled && link->bytesSeen > 0 && now - link->bytesMovedMs >= kStallAfter.count() &&
               participant->connectionState == PeerConnectionState::connected) {
      // The connection itself is left alone. Counting the peer as disconnected lets updateStatus
      // start the connection limit, and new bytes lift the mark again.
      link->stalled = true;
      participant->connectionState = PeerConnectionState::disconnected;
      _log(QStringLiteral("[Chamada] Conexão ") + link->peer.left(8) + QStringLiteral(": nada recebido há ") +
           QString::number((now - link->bytesMovedMs) / 1000) + QStringLiteral(" s"));
      stateChanged = true;
    }
    // Small movements are ignored to spare the screens: a change from 0.30 to 0.31 gives no
    // notice, one to 0.33 does.
    if (stats.inboundAudioLevel && std::abs(*stats.inboundAudioLevel - participant->level) > 0.02) {
      participant->level = *stats.inboundAudioLevel;
      changedAny = true;
    }
    // Stored without a notice of its own; listeners see it with the next change.
    if (stats.localAudioLevel) _localLevel = *stats.localAudioLevel;
    std::optional<bool> viaRelay = stats.viaRelay;
    // When the stack does not say whether a relay is used, a local candidate of type "relay"
    // answers it. If that is missing too, the earlier value stays.
    if (!viaRelay && stats.localCandidateType) viaRelay = *stats.localCandidateType == QLatin1String("relay");
    if (viaRelay && viaRelay != participant->viaRelay) {
      participant->viaRelay = viaRelay;
      changedAny = true;
    }
  }
  // The early returns above are taken when the call object is gone, so the flag needs no reset
  // there.
  _statsRunning = false;
  // Done once after the loop, so that several links changing in the same poll lead to one update
  // of the status.
  if (stateChanged && _status != MeshCallStatus::ended) {
    updateStatus();
    changedAny = true;
  }
  if (changedAny) _notify();
}

}  // namespace brindamel
