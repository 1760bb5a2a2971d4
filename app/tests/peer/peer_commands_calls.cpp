/*
 * Drives the call part of an account service from JSON commands and reports its state as JSON
 * replies and events. installPeerCalls turns program arguments into media options and registers
 * them for the calls part; followCalls then listens to one service and passes events to a sink.
 * dispatchCallCommand finds the calls part through callsOf and answers a command, with callState
 * and recordVoiceNote doing the longer work. A command sent in the wrong state throws, while an
 * error text handed back by a join, a ring or the camera travels in the reply under "error". Calls
 * can end while a coroutine waits, so pointers to them are guarded and tested again.
 */
#include "peer_commands_calls.h"

#include "calls/brindamel_service_calls.h"
#include "calls/brindamel_service_group_ring.h"
#include "core/errors.h"
#include "platform/webrtc/gst/audio_meter.h"
#include "platform/webrtc/gst/gst_webrtc_stack.h"
#include "services/call_audio_service.h"
#include "services/brindamel_service.h"
#include "utils/local_id.h"

#include <QCoro/QCoroTimer>
#include <QPointer>

#include <memory>

namespace brindamel::peer {

namespace {

std::string utf8(const QString& text) { return text.toStdString(); }

// A missing key and a value that is not a string both give an empty string. "accept" relies on
// this: an empty call_id makes it take the ringing call's id.
QString text(const Json& command, const char* key) {
  const auto it = command.find(key);
  return it != command.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Accepts JSON true or false alone: {"on": 1} and {"on": "true"} give the fallback, just as a
// missing key does.
bool flag(const Json& command, const char* key, bool fallback = false) {
  const auto it = command.find(key);
  return it != command.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Throws instead of returning null, so a command can use the result without a test. The reference
// does not keep the calls part alive.
BrindamelServiceCalls& callsOf(BrindamelService& service) {
  auto* calls = qobject_cast<BrindamelServiceCalls*>(service.callsPart());
  if (!calls) throw WrongStateError(QStringLiteral("Chamadas indisponíveis"));
  return *calls;
}

// Success is an empty object, so the presence of "error" is what tells a driver that the action
// failed.
Json errorReply(const std::optional<QString>& error) {
  return error ? Json{{"error", utf8(*error)}} : Json::object();
}

const char* directionName(CallDirection direction) {
  return direction == CallDirection::incoming ? "incoming" : "outgoing";
}

const char* outcomeName(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::answered: return "answered";
    case CallOutcome::missed: return "missed";
    case CallOutcome::rejected: return "rejected";
    case CallOutcome::cancelled: return "cancelled";
    case CallOutcome::failed: return "failed";
  }
  // Reached by a value the switch does not list; without it such a value would run off the end of
  // the function.
  return "";
}

// Builds the rows one participant at a time, suspending for each connection's statistics. If the
// call goes away during a wait, the rows gathered so far are dropped and the reply is the same
// null status as with no call.
QCoro::Task<Json> callState(BrindamelServiceCalls& calls) {
  // Becomes null when the call is destroyed, which is what the tests after each wait depend on.
  QPointer<MeshCall> call = calls.calls().active();
  if (!call) co_return Json{{"status", nullptr}};
  Json participants = Json::array();
  for (const MeshParticipant* participant : call->participants()) {
    const QString device = participant->deviceId;
    Json row{{"device", utf8(device)},
             {"account", utf8(participant->account)},
             {"name", utf8(participant->name)},
             {"connection", participant->connectionState ? utf8(webrtc::toString(*participant->connectionState)) : ""},
             {"mic", participant->mic}};
    // The participant's own value is the starting point; the connection's statistics replace it
    // below when they carry one. Null means not known yet, which differs from false.
    row["via_relay"] = participant->viaRelay ? Json(*participant->viaRelay) : Json(nullptr);
    // Level and frequency stay null when there is no connection or no measurement, so a driver can
    // tell that apart from a measured zero.
    row["level"] = nullptr;
    row["dominant_hz"] = nullptr;
    if (webrtc::PeerConnection* connection = call->connectionOf(device)) {
      try {
        const webrtc::ConnectionStats stats = co_await connection->stats();
        if (!call) co_return Json{{"status", nullptr}};
        if (stats.inboundAudioLevel) row["level"] = *stats.inboundAudioLevel;
        if (stats.inboundDominantHz) row["dominant_hz"] = *stats.inboundDominantHz;
        if (stats.viaRelay) row["via_relay"] = *stats.viaRelay;
      } catch (const std::exception&) {
        // Failed statistics cost this row its measurements, not the whole reply. The call may also
        // have ended during the wait, so it is tested on this path too.
        if (!call) co_return Json{{"status", nullptr}};
      }
    }
    participants.push_back(std::move(row));
  }
  Json state{{"status", utf8(toString(call->status()))},
             {"kind", call->kind() == MeshCallKind::direct ? "direct" : "group"},
             {"room_id", utf8(call->config().secret.roomId)},
             {"participants", std::move(participants)}};
  // The id is held by the calls service, not by the call object, so it is read from there and may
  // be null while a call exists.
  state["call_id"] = calls.calls().callId() ? Json(utf8(*calls.calls().callId())) : Json(nullptr);
  state["notice"] = call->notice() ? Json(utf8(*call->notice())) : Json(nullptr);
  state["end_reason"] = call->endReason() ? Json(utf8(*call->endReason())) : Json(nullptr);
  // False both when the microphone track is disabled and when the call has no track at all.
  state["mic_enabled"] = call->microphoneTrack() && call->microphoneTrack()->enabled();
  co_return state;
}

// Records a voice note through the chat's audio service for `ms` from its first sound; its
// length in bytes and its dominant frequency.
QCoro::Task<Json> recordVoiceNote(int ms) {
  CallAudioService& audio = CallAudioService::instance();
  // Shared with the callback, which appends chunks while this coroutine sleeps.
  auto pcm = std::make_shared<QByteArray>();
  // Lives in the coroutine's frame, so it lasts across the waits below until the recording
  // returns.
  QObject context;
  audio.onMicData(&context, [pcm](QByteArray chunk) { *pcm += chunk; });
  if (!co_await audio.startVoiceRecording()) throw WrongStateError(QStringLiteral("Sem microfone"));
  // A sound server may take a while to start the stream: the note's time counts from its first sound.
  for (int waited = 0; pcm->isEmpty() && waited < 300; ++waited) co_await QCoro::sleepFor(std::chrono::milliseconds(100));
  // The wait above gives up after 300 rounds of 100 ms, about 30 seconds, and goes on with no
  // sound. The length is held between 100 ms and 10 seconds: 50 becomes 100 and 60000 becomes
  // 10000.
  co_await QCoro::sleepFor(std::chrono::milliseconds(std::clamp(ms, 100, 10000)));
  co_await audio.stopVoiceRecording();
  webrtc::gst::AudioMeter meter(16000);  // voice notes are 16 kHz mono
  // Two bytes make one sample, so the byte count is halved: 32000 bytes are 16000 samples, one
  // second at 16 kHz.
  meter.feed(reinterpret_cast<const std::int16_t*>(pcm->constData()), std::size_t(pcm->size() / 2), 1);
  Json reply{{"bytes", pcm->size()}};
  const auto hz = meter.dominantFrequency();
  reply["dominant_hz"] = hz ? Json(*hz) : Json(nullptr);
  co_return reply;
}

}  // namespace

void installPeerCalls(const QStringList& arguments) {
  webrtc::gst::GstStackOptions options;
  options.toneHz = 440;
  options.testVideo = true;
  options.silentPlayback = true;
  // The index moves by one even after an option with a value, so the value is looked at as a name
  // in the next round and normally matches nothing. Unknown arguments are passed over in the same
  // way.
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& name = arguments[i];
    // An option in last place gets an empty value, which keeps the read inside the list.
    const QString value = i + 1 < arguments.size() ? arguments[i + 1] : QString();
    if (name == QLatin1String("--tone")) options.toneHz = value.toDouble();
    // The sound server's default microphone and speakers, as the app uses them.
    else if (name == QLatin1String("--sound-devices")) {
      // Arguments apply in order: a "--tone" placed after this one sets a tone again, while
      // playback stays audible.
      options.toneHz.reset();
      options.silentPlayback = false;
    }
    else if (name == QLatin1String("--ice-address")) options.localAddresses.append(value);
    else if (name == QLatin1String("--stun"))
      MeshCall::setFallbackIceServers({QVariantMap{{QStringLiteral("urls"), QStringList{value}}}});
  }
  BrindamelServiceCalls::Options calls;
  // The factory is made after the loop because it must receive the finished options.
  calls.calls.stackFactory = webrtc::gst::GstWebRtcStack::factory(options);
  BrindamelServiceCalls::install(calls);
}

void followCalls(BrindamelService& service, QObject* context, std::function<void(Json)> sink) {
  auto* calls = qobject_cast<BrindamelServiceCalls*>(service.callsPart());
  if (!calls) return;
  // Held by the check below, so the last ringing call is remembered from one signal to the next.
  auto lastIncoming = std::make_shared<std::optional<IncomingCallEvent>>();
  QPointer<BrindamelServiceCalls> guard(calls);
  const auto check = [guard, lastIncoming, sink] {
    if (!guard) return;
    const auto incoming = guard->incomingCall();
    // The service signals changes of many kinds, so an event goes out only when the id differs
    // from the last one seen. Call A ringing over three signals gives one event; once a signal has
    // seen no ringing call, A would be reported again.
    if (incoming && (!*lastIncoming || (*lastIncoming)->callId != incoming->callId)) {
      Json event{{"event", "incoming_call"}, {"caller", utf8(incoming->caller)}, {"call_id", utf8(incoming->callId)},
                 {"is_video", incoming->isVideo}};
      event["group_id"] = incoming->groupId ? Json(utf8(*incoming->groupId)) : Json(nullptr);
      sink(std::move(event));
    }
    *lastIncoming = incoming;
  };
  QObject::connect(&service, &BrindamelService::changed, context, check);
  // The live call's status, each change once.
  QObject::connect(&calls->calls(), &CallsService::changed, context, [guard, sink] {
    if (!guard) return;
    MeshCall* call = guard->calls().active();
    // The mark on the call keeps it from being connected twice. Without it each signal of the
    // calls service would add another reporter, and every status would be printed several times.
    if (!call || call->property("peerFollowed").toBool()) return;
    call->setProperty("peerFollowed", true);
    // Read once here and kept for this call's later events, so they carry the same id whatever the
    // calls service holds by then.
    const QString callId = guard->calls().callId().value_or(QString());
    auto previous = std::make_shared<QString>();
    QPointer<MeshCall> followed(call);
    const auto report = [followed, callId, previous, sink] {
      if (!followed) return;
      const QString status = toString(followed->status());
      // The call also signals changes that leave its status alone; those stop here. The remembered
      // status starts empty, so the first report passes.
      if (status == *previous) return;
      *previous = status;
      Json event{{"event", "call_status"}, {"status", utf8(status)}, {"call_id", utf8(callId)}};
      event["reason"] = followed->endReason() ? Json(utf8(*followed->endReason())) : Json(nullptr);
      sink(std::move(event));
    };
    // The call is its own context, so this connection ends with the call.
    QObject::connect(call, &MeshCall::changed, call, report);
    // Sends the status the call already had before the connection was made, which no later signal
    // would repeat.
    report();
  });
}

// The name and the command are taken by value because the coroutine's frame must own them:
// references could dangle after the first wait. The service is a reference, so the caller must
// keep it alive.
QCoro::Task<std::optional<Json>> dispatchCallCommand(BrindamelService& service, std::string name, Json command) {
  static const QStringList kNames{"call", "accept", "reject", "hangup", "room_join", "room_leave", "ring",
                                  "answer_ring", "radio", "ptt", "camera", "mic", "force_relay", "call_state",
                                  "call_log", "voice_note"};
  // Answered before callsOf, so a voice note works on a service that has no calls part.
  if (name == "voice_note") co_return co_await recordVoiceNote(int(command.value("ms", 1000)));
  // Also before callsOf: a name that belongs elsewhere gives no reply instead of an error about
  // calls.
  if (!kNames.contains(QString::fromStdString(name))) co_return std::nullopt;
  BrindamelServiceCalls& calls = callsOf(service);
  QPointer<BrindamelServiceCalls> guard(&calls);

  if (name == "call") {
    const QString callId = newLocalId(u"call");
    QPointer<MeshCall> call = co_await calls.startCall(text(command, "to"), callId, flag(command, "video"));
    if (!call) throw WrongStateError(QStringLiteral("Chamada não iniciada"));
    co_return Json{{"call_id", utf8(callId)}};
  }
  if (name == "accept") {
    const auto incoming = calls.incomingCall();
    if (!incoming) throw WrongStateError(QStringLiteral("Nenhuma chamada tocando"));
    // A call_id in the command replaces the ringing call's id, but the caller still comes from the
    // ringing call.
    const QString callId = text(command, "call_id").isEmpty() ? incoming->callId : text(command, "call_id");
    QPointer<MeshCall> call = co_await calls.acceptCall(incoming->caller, callId, flag(command, "video", incoming->isVideo));
    if (!call) throw WrongStateError(QStringLiteral("Chamada não atendida"));
    co_return Json{{"call_id", utf8(callId)}};
  }
  if (name == "reject") {
    const auto incoming = calls.incomingCall();
    if (!incoming) throw WrongStateError(QStringLiteral("Nenhuma chamada tocando"));
    calls.rejectCall(incoming->caller, incoming->callId);
    co_return Json::object();
  }
  if (name == "hangup") {
    calls.hangupActiveCall();
    co_return Json::object();
  }
  if (name == "room_join") {
    const auto error = co_await calls.calls().joinGroup(text(command, "group_id"), flag(command, "camera"));
    co_return errorReply(error);
  }
  if (name == "room_leave") {
    co_await calls.calls().endActive();
    co_return Json::object();
  }
  if (name == "ring") {
    QStringList accounts;
    // Entries that are not strings are left out: ["k1", 7] rings k1 alone.
    for (const Json& to : command.value("to", Json::array())) {
      if (to.is_string()) accounts.append(QString::fromStdString(to.get<std::string>()));
    }
    co_return errorReply(calls.groupRing().ringGroupMembers(text(command, "group_id"), accounts));
  }
  if (name == "answer_ring") {
    const bool accept = flag(command, "accept");
    const auto groupId = calls.groupRing().answerGroupRing(accept);
    Json reply = Json::object();
    reply["group_id"] = groupId ? Json(utf8(*groupId)) : Json(nullptr);
    // The group is joined, camera off, only if the ring was accepted and named a group. A failed
    // join keeps group_id in the reply beside the error.
    if (accept && groupId) {
      const auto error = co_await calls.calls().joinGroup(*groupId, false);
      if (error) reply["error"] = utf8(*error);
    }
    co_return reply;
  }
  MeshCall* active = calls.calls().active();
  if (name == "radio" || name == "ptt" || name == "camera" || name == "mic") {
    if (!active) throw WrongStateError(QStringLiteral("Nenhuma chamada ativa"));
    // One of these four lines acts for a given name, so the plain pointer to the call is not used
    // again after the wait for the microphone.
    if (name == "mic") co_await active->setMic(flag(command, "on"));
    if (name == "radio") active->setRadioMode(flag(command, "on"));
    if (name == "ptt") active->pushToTalk(flag(command, "pressed"));
    if (name == "camera") co_return errorReply(co_await active->setCamera(flag(command, "on")));
    co_return Json::object();
  }
  if (name == "force_relay") {
    co_await calls.setCallsForceRelay(flag(command, "on"));
    co_return Json::object();
  }
  if (name == "call_state") co_return co_await callState(calls);
  // call_log
  Json rows = Json::array();
  // The other names in kNames have returned by now. A name added to that list without a branch of
  // its own would be answered with the call log.
  for (const CallRecord& record : calls.callLogs()) {
    rows.push_back(Json{{"call_id", utf8(record.callId)},
                        {"peer", utf8(record.peerId)},
                        {"name", utf8(record.peerName)},
                        {"direction", directionName(record.direction)},
                        {"outcome", outcomeName(record.outcome)},
                        {"video", record.isVideo},
                        {"duration", record.durationSeconds}});
  }
  co_return Json{{"calls", std::move(rows)}};
}

}  // namespace brindamel::peer
