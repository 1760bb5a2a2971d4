#include "calls/voice_room_secret.h"

#include "core/strict_json.h"
#include "protocol/relay_ref.h"

namespace brindamel {

bool isRoomHex(const QString& text) {
  if (text.size() != 64) return false;
  for (QChar c : text) {
    const bool digit = c >= u'0' && c <= u'9';
    const bool lowerHex = c >= u'a' && c <= u'f';
    if (!digit && !lowerHex) return false;
  }
  return true;
}

std::optional<VoiceRoomSecret> VoiceRoomSecret::fromChannelKey(BrindamelFFI& ffi,
                                                               const QString& channelKey,
                                                               const QString& relayUrl) {
  const std::optional<Json> channel = ffi.pttDeriveChannel(channelKey);
  if (!channel || !channel->is_object()) return std::nullopt;
  const Json* roomId = jsonMember(*channel, "room_id");
  const Json* audioKey = jsonMember(*channel, "audio_key");
  if (roomId == nullptr || audioKey == nullptr) return std::nullopt;
  const std::optional<QString> room = jsonText(*roomId);
  const std::optional<QString> key = jsonText(*audioKey);
  // The room id becomes part of the room's address: nothing but the expected digits goes there.
  if (!room || !key || !isRoomHex(*room) || !isRoomHex(*key)) return std::nullopt;
  return VoiceRoomSecret{*room, *key, relayUrl};
}

std::optional<VoiceRoomSecret> VoiceRoomSecret::forGroup(BrindamelFFI& ffi, quint32 epoch,
                                                         const QString& groupId,
                                                         const QString& groupKey) {
  const std::optional<QString> channelKey =
      ffi.pttGroupChannelKey(groupKey, QStringLiteral("voice:") + groupId, epoch);
  if (!channelKey) return std::nullopt;
  return fromChannelKey(ffi, *channelKey,
                        QString::fromUtf8(kDefaultRelayUrl.data(), qsizetype(kDefaultRelayUrl.size())));
}

}  // namespace brindamel
