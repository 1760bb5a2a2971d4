// A voice room's access data. Only holders of the room's channel key can derive the room id and
// its audio key, which seals every badge shown in the room.
#pragma once

#include "core/brindamel_ffi.h"

#include <QString>

#include <optional>

namespace brindamel {

struct VoiceRoomSecret {
  QString roomId;    // 64 lowercase hex characters
  QString audioKey;  // 64 lowercase hex characters: the room's 32-byte symmetric key
  QString relayUrl;  // the relay's base address

  // The room of a channel key (64 hex) on `relayUrl`; nullopt when the library refuses the key
  // or gives something other than two 64-digit hex texts.
  static std::optional<VoiceRoomSecret> fromChannelKey(BrindamelFFI& ffi, const QString& channelKey,
                                                       const QString& relayUrl);

  // A group's room on the built-in default relay. Every member holding the same group key and
  // epoch derives the same room; a new epoch moves the group to a new room.
  static std::optional<VoiceRoomSecret> forGroup(BrindamelFFI& ffi, quint32 epoch,
                                                 const QString& groupId, const QString& groupKey);

  friend bool operator==(const VoiceRoomSecret&, const VoiceRoomSecret&) = default;
};

// True for exactly 64 lowercase hex digits.
bool isRoomHex(const QString& text);

}  // namespace brindamel
