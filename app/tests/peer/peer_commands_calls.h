// The test peer's call commands and events.
//
// Commands: "call" {to, video?} → {call_id}; "accept" {call_id?, video?}; "reject" {call_id?};
// "hangup"; "room_join" {group_id, camera?} → {error?}; "room_leave"; "ring" {group_id, to: [..]}
// → {error?}; "answer_ring" {accept} → {group_id?}; "radio" {on}; "ptt" {pressed}; "camera" {on}
// → {error?}; "mic" {on}; "force_relay" {on}; "voice_note" {ms} → {bytes, dominant_hz} (records
// through the chat's audio service); "call_state" → {status, call_id, room_id, kind, end_reason,
// notice, participants: [{device, account, name, connection, via_relay, level, dominant_hz}]};
// "call_log" → {calls: [{call_id, peer, direction, outcome, video, duration}]}.
// Events: "incoming_call" {caller, call_id, is_video, group_id} for each new ringing call or
// ring, "call_status" {status, call_id, reason} at every change of the live call's status.
#pragma once

#include "models/json.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>

namespace brindamel {
class BrindamelService;
}

namespace brindamel::peer {

// Reads the call options ("--tone HZ", "--stun URL", "--ice-address IP", "--test-video",
// "--sound-devices") and installs the calls of every account service with a media stack that
// uses synthetic media, or with "--sound-devices" the sound server's microphone and speakers.
void installPeerCalls(const QStringList& arguments);
// Prints "incoming_call" and "call_status" for `service`.
void followCalls(BrindamelService& service, QObject* context, std::function<void(Json)> sink);
// The reply of a call command, or none when `name` is not one.
QCoro::Task<std::optional<Json>> dispatchCallCommand(BrindamelService& service, std::string name, Json command);

}  // namespace brindamel::peer
