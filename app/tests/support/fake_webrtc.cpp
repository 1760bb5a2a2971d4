/*
 * Plays a peer connection and its capture devices with in-memory state. A negotiation goes through
 * createOffer or createAnswer and then the two set-description calls, which move the signalling
 * state and fill in the transceivers' mids. Each asynchronous connection operation passes
 * _maybeFail first, so a closed connection or a queued failure shows before the operation changes
 * anything. The stack draws connection serials and track ids from one counter, which keeps them
 * distinct within a stack. Coroutines here finish without suspending, except a camera open held
 * back by slowCamera.
 */
#include "fake_webrtc.h"

#include <QCoro/QCoroTimer>

namespace brindamel::testing {

using namespace brindamel::webrtc;

namespace {

// Takes const and non-const vectors alike, and the returned reference follows the constness of the
// argument. A bad index becomes a WebRtcError, the same type callers get from other failures.
template <typename Vector>
auto& at(Vector& transceivers, int index) {
  // The sign is tested before the cast below, since -1 as size_t would be a huge index.
  if (index < 0 || index >= static_cast<int>(transceivers.size())) {
    throw WebRtcError(QStringLiteral("no transceiver %1").arg(index));
  }
  return transceivers[static_cast<std::size_t>(index)];
}

}  // namespace

// Inside the initialiser, the moved `config` is the parameter, which hides the member of the same
// name.
FakePeerConnection::FakePeerConnection(PeerConnectionConfig config, bool iceRestart, int serial)
    : config(std::move(config)), _iceRestart(iceRestart), _serial(serial) {}

// The index is the position in the list and stays valid because entries are never removed. The mid
// starts empty and is filled in when a remote description arrives.
int FakePeerConnection::addTransceiver(MediaKind kind) {
  const int index = static_cast<int>(_transceivers.size());
  _transceivers.push_back({{index, {}, kind}, TransceiverDirection::sendRecv, {}, {}, {}});
  return index;
}

QList<TransceiverInfo> FakePeerConnection::transceivers() const {
  QList<TransceiverInfo> result;
  for (const Transceiver& t : _transceivers) result.append(t.info);
  return result;
}

void FakePeerConnection::setDirection(int transceiver, TransceiverDirection direction) {
  at(_transceivers, transceiver).direction = direction;
}

void FakePeerConnection::setCodecPreferences(int transceiver, QList<CodecCapability> codecs) {
  if (transceiver < 0 || transceiver >= static_cast<int>(_transceivers.size())) {
    throw WebRtcError(QStringLiteral("transceptor %1 inexistente").arg(transceiver));
  }
  _transceivers[static_cast<std::size_t>(transceiver)].codecPreferences = std::move(codecs);
}

void FakePeerConnection::setTrack(int transceiver, std::shared_ptr<MediaTrack> track) {
  Transceiver& t = at(_transceivers, transceiver);
  // A null track is allowed and detaches the current one. A track of the wrong kind throws before
  // the assignment, so the old track stays in place.
  if (track && track->kind() != t.info.kind) throw WebRtcError(QStringLiteral("track of the wrong kind"));
  t.track = std::move(track);
}

std::shared_ptr<MediaTrack> FakePeerConnection::track(int transceiver) const {
  return at(_transceivers, transceiver).track;
}

void FakePeerConnection::setSendParameters(int transceiver, SendParameters parameters) {
  if (transceiver < 0 || transceiver >= static_cast<int>(_transceivers.size())) {
    throw WebRtcError(QStringLiteral("transceptor %1 inexistente").arg(transceiver));
  }
  _transceivers[static_cast<std::size_t>(transceiver)].parameters = parameters;
}

SendParameters FakePeerConnection::sendParameters(int transceiver) const {
  return at(_transceivers, transceiver).parameters;
}

// Being closed takes precedence and leaves queued failures untouched. Otherwise one matching entry
// is used up per call, so queuing createOffer twice makes the next two offers fail.
void FakePeerConnection::_maybeFail(Operation operation) {
  if (_closed) throw WebRtcError(QStringLiteral("conexão fechada"));
  const auto it = std::find(_failing.begin(), _failing.end(), operation);
  if (it == _failing.end()) return;
  // Removed before throwing, so that a retry by the caller can succeed.
  _failing.erase(it);
  throw WebRtcError(QStringLiteral("failure asked by the test"));
}

// Serial 10 after one ICE restart gives the ufrag "fake10g1" and the fingerprint "0A". The
// fingerprint stays the same for the life of the connection, while the ufrag changes with each
// restart.
QString FakePeerConnection::_description(const char* kind) const {
  QString sdp = QStringLiteral("v=0\r\no=- %1 0 IN IP4 0.0.0.0\r\ns=%2\r\nt=0 0\r\n"
                               "a=ice-ufrag:fake%1g%3\r\na=fingerprint:sha-256 %4\r\n")
                    .arg(_serial).arg(QLatin1String(kind)).arg(_ufragGeneration)
                    .arg(QStringLiteral("%1").arg(_serial, 2, 16, QLatin1Char('0')).toUpper());
  // Sections are written in transceiver order with the index as mid, which is what
  // setRemoteDescription on the other side counts on.
  for (const Transceiver& t : _transceivers) {
    sdp += QStringLiteral("m=%1 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:%2\r\n")
               .arg(t.info.kind == MediaKind::audio ? QStringLiteral("audio") : QStringLiteral("video"))
               .arg(t.info.index);
  }
  return sdp;
}

QCoro::Task<SessionDescription> FakePeerConnection::createOffer(OfferOptions options) {
  _maybeFail(Operation::createOffer);
  if (options.iceRestart && !_iceRestart) throw WebRtcError(QStringLiteral("reinício de ICE não suportado"));
  // Raised before the description is built, so the restart offer already carries the new ufrag. A
  // plain offer repeats the current one.
  if (options.iceRestart) ++_ufragGeneration;
  // Reached only when the offer succeeds, so failed attempts leave no entry. The signalling state
  // does not move until setLocalDescription.
  offerIceRestarts.push_back(options.iceRestart);
  co_return SessionDescription{SdpType::offer, _description("offer")};
}

QCoro::Task<SessionDescription> FakePeerConnection::createAnswer() {
  _maybeFail(Operation::createAnswer);
  if (_signaling != SignalingState::haveRemoteOffer) throw WebRtcError(QStringLiteral("no offer to answer"));
  co_return SessionDescription{SdpType::answer, _description("answer")};
}

QCoro::Task<void> FakePeerConnection::setLocalDescription(SessionDescription description) {
  _maybeFail(Operation::setLocalDescription);
  _local = description;
  // Any type other than an offer completes the negotiation and returns to stable.
  _signaling = description.type == SdpType::offer ? SignalingState::haveLocalOffer : SignalingState::stable;
  co_return;
}

QCoro::Task<void> FakePeerConnection::setRemoteDescription(SessionDescription description) {
  _maybeFail(Operation::setRemoteDescription);
  // Checked before anything is stored, so a rejected answer leaves the earlier remote description
  // and state as they were.
  if (description.type == SdpType::answer && _signaling != SignalingState::haveLocalOffer) {
    throw WebRtcError(QStringLiteral("answer without offer"));
  }
  _remote = description.sdp;
  if (description.type == SdpType::offer) {
    _signaling = SignalingState::haveRemoteOffer;
    // The answering side gets one transceiver per offered media section.
    int index = static_cast<int>(_transceivers.size());
    int sections = 0;
    for (const QString& line : description.sdp.split(QStringLiteral("\r\n"))) {
      if (!line.startsWith(QLatin1String("m="))) continue;
      // Sections are matched to transceivers by position. With one audio transceiver and an offer
      // of audio and video, the first section is skipped and the second adds index 1. Repeating
      // the same offer adds nothing.
      if (sections++ < static_cast<int>(_transceivers.size())) continue;
      const MediaKind kind = line.startsWith(QLatin1String("m=video")) ? MediaKind::video : MediaKind::audio;
      _transceivers.push_back({{index, QString::number(index), kind}, TransceiverDirection::recvOnly, {}, {}, {}});
      ++index;
    }
  } else {
    _signaling = SignalingState::stable;
  }
  // Gives the offering side its mids once the answer arrives. Two transceivers become "0" and "1",
  // equal to the mids in the offer's text.
  for (std::size_t i = 0; i < _transceivers.size(); ++i) {
    if (_transceivers[i].info.mid.isEmpty()) _transceivers[i].info.mid = QString::number(i);
  }
  co_return;
}

QCoro::Task<void> FakePeerConnection::addIceCandidate(IceCandidate candidate) {
  _maybeFail(Operation::addIceCandidate);
  addedCandidates.push_back(std::move(candidate));
  co_return;
}

QCoro::Task<ConnectionStats> FakePeerConnection::stats() {
  _maybeFail(Operation::stats);
  co_return nextStats;
}

void FakePeerConnection::raiseState(PeerConnectionState state) {
  if (_closed || state == _state) return;
  // Stored before the signal, so a handler that asks for connectionState sees the new value.
  // Repeated states emit nothing.
  _state = state;
  emit connectionStateChanged(state);
}

// Emits no state change. Recorded candidates, transceivers and descriptions stay readable for the
// test afterwards.
void FakePeerConnection::close() {
  _closed = true;
  _state = PeerConnectionState::closed;
  _signaling = SignalingState::closed;
}

std::unique_ptr<PeerConnection> FakeWebRtcStack::createPeerConnection(PeerConnectionConfig config) {
  // ICE restart support is copied at creation, so changing stackCapabilities later affects new
  // connections only.
  auto connection = std::make_unique<FakePeerConnection>(std::move(config), stackCapabilities.iceRestart, ++_serial);
  connections.emplace_back(connection.get());
  return connection;
}

QList<CodecCapability> FakeWebRtcStack::receiverCapabilities(MediaKind kind) const {
  if (failCapabilities) throw WebRtcError(QStringLiteral("no capabilities"));
  if (kind == MediaKind::video) return videoCodecs;
  return {{QStringLiteral("audio/opus"), 48000, 2}};
}

QCoro::Task<std::shared_ptr<MediaTrack>> FakeWebRtcStack::openMicrophone(AudioCaptureOptions options) {
  // Recorded before the failure check, so a test can see what a failed open had asked for.
  lastMicrophoneOptions = options;
  if (failMicrophone) throw WebRtcError(QStringLiteral("microphone cannot be opened"));
  auto track = std::make_shared<FakeMediaTrack>(QStringLiteral("mic-%1").arg(++_serial), MediaKind::audio);
  openedTracks.push_back(track);
  co_return track;
}

QCoro::Task<std::shared_ptr<MediaTrack>> FakeWebRtcStack::openCamera(CameraCaptureOptions options) {
  lastCameraOptions = options;
  // The local copy keeps the gate alive through the wait, even if the test clears slowCamera or
  // destroys the stack meanwhile.
  if (std::shared_ptr<SlowOpen> gate = slowCamera) {
    // Taken before suspending, because afterwards `this` may be gone and its members could not be
    // read.
    const std::weak_ptr<bool> alive = _alive;
    gate->opening += 1;
    co_await QCoro::sleepFor(gate->delay);
    // Lowered ahead of the check on the stack, so the count balances even when the open ends in an
    // error.
    gate->opening -= 1;
    if (alive.expired()) throw WebRtcError(QStringLiteral("the stack is gone"));
  }
  // Read after the delay, so a test can make an open fail while it is already under way.
  if (failCamera) throw WebRtcError(QStringLiteral("camera cannot be opened"));
  auto track = std::make_shared<FakeMediaTrack>(QStringLiteral("cam-%1").arg(++_serial), MediaKind::video,
                                                options.idealHeight);
  openedTracks.push_back(track);
  co_return track;
}

QCoro::Task<std::shared_ptr<MediaTrack>> FakeWebRtcStack::openScreen(ScreenCaptureOptions options) {
  lastScreenOptions = options;
  if (failScreen) throw WebRtcError(QStringLiteral("a tela não pode ser capturada"));
  auto track = std::make_shared<FakeMediaTrack>(QStringLiteral("scr-%1").arg(++_serial), MediaKind::video, 1080);
  openedTracks.push_back(track);
  co_return track;
}

}  // namespace brindamel::testing
