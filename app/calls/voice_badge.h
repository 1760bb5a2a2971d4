// The badge a device shows in a voice room: who it is (account, device, the account's signed
// device list, a display name), for which room and session, signed by the device and sealed with
// the room's audio key, so the room server never learns who is present.
//
// Badge text (compact JSON, keys in this order):
//   {"v":1,"a":account,"dd":device id,"dx":device X25519 key,"dl":{"l","s"},"r":room id,
//    "s":session id,"n":name,"ts":ms}
// Sealed form: the "c1." text of {"b": badge text, "s": signature} under the audio key, the
// signature being the device's over the voice-badge label followed by the badge text.
#pragma once

#include "calls/voice_room_secret.h"
#include "core/brindamel_ffi.h"
#include "protocol/device_keys.h"
#include "protocol/device_list.h"

#include <QString>

#include <optional>

namespace brindamel {

// A badge that opened and verified.
struct VoiceBadgeInfo {
  QString account;              // the account key
  QString deviceId;             // the device's id, listed and not revoked in `deviceList`
  QString deviceX;              // that device's X25519 key: signals are sealed to it
  SignedDeviceList deviceList;  // verified for `account`
  QString name;                 // may be empty
};

class VoiceBadge {
public:
  // A badge older or younger than this is refused.
  static constexpr qint64 kMaxSkewMs = 43'200'000;
  // Names are cut to this many characters.
  static constexpr qsizetype kMaxNameLength = 64;

  // The sealed badge for session `sessionId` of the room, made at `nowMs`; nullopt when the
  // library refuses to sign or to seal.
  static std::optional<QString> create(BrindamelFFI& ffi, const QString& accountKey,
                                       const DeviceKeys& deviceKeys,
                                       const SignedDeviceList& deviceList, const QString& name,
                                       const VoiceRoomSecret& secret, const QString& sessionId,
                                       qint64 nowMs);
  static std::optional<QString> create(BrindamelFFI& ffi, const QString& accountKey,
                                       const DeviceKeys& deviceKeys,
                                       const SignedDeviceList& deviceList, const QString& name,
                                       const VoiceRoomSecret& secret, const QString& sessionId);

  // The verified badge `sealed` that the room announced for session `sessionId`, or nullopt when
  // it does not open, belongs to another room or session, is more than 12 hours from `nowMs`
  // either way, names a device its own list does not hold (or revokes, or keys differently), or
  // its signature fails. Whether the account may be in the room is the caller's rule.
  static std::optional<VoiceBadgeInfo> open(BrindamelFFI& ffi, const QString& sealed,
                                            const VoiceRoomSecret& secret,
                                            const QString& sessionId, qint64 nowMs);
  static std::optional<VoiceBadgeInfo> open(BrindamelFFI& ffi, const QString& sealed,
                                            const VoiceRoomSecret& secret,
                                            const QString& sessionId);
};

}  // namespace brindamel
