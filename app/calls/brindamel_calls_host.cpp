#include "calls/brindamel_calls_host.h"

#include "models/shown_name.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_protocol.h"

#include <QDebug>

namespace brindamel {

BrindamelFFI& BrindamelCallsHost::bridge() { return _service.bridge; }

QString BrindamelCallsHost::accountId() const { return _service.accountKey(); }

std::optional<DeviceKeys> BrindamelCallsHost::deviceKeys() const { return _service.deviceKeys; }

std::optional<SignedDeviceList> BrindamelCallsHost::myDeviceList() const { return _service.myDeviceList; }

QString BrindamelCallsHost::myName() const { return _service.username; }

bool BrindamelCallsHost::forceRelay() const { return _service.callsForceRelay; }

QString BrindamelCallsHost::defaultRelayUrl() const { return BrindamelService::defaultRelay().u(); }

std::optional<SignedDeviceList> BrindamelCallsHost::knownDeviceList(const QString& account) {
  return _service.protocol()._deviceListOf(account);
}

bool BrindamelCallsHost::isGroupMember(const QString& groupId, const QString& account) {
  const auto group = _service.groupsById.constFind(groupId);
  if (group == _service.groupsById.cend() || group->isKicked) return false;
  return group->isMember(account) || account == _service.accountKey();
}

std::optional<VoiceRoomSecret> BrindamelCallsHost::groupRoom(const QString& groupId) {
  const auto group = _service.groupsById.constFind(groupId);
  if (group == _service.groupsById.cend() || group->isKicked) return std::nullopt;
  const QString cacheKey = QString::number(group->epoch) + u':' + group->groupKeyHex;
  if (const auto cached = _roomCache.constFind(groupId); cached != _roomCache.cend() && cached->first == cacheKey) {
    return cached->second;
  }
  // The group's channel key, on the relay every member shares.
  std::optional<VoiceRoomSecret> secret;
  try {
    const auto channel = _service.bridge.pttGroupChannelKey(group->groupKeyHex, QStringLiteral("voice:") + groupId,
                                                            quint32(group->epoch));
    if (channel) secret = VoiceRoomSecret::fromChannelKey(_service.bridge, *channel, defaultRelayUrl());
  } catch (const std::exception& error) {
    qInfo().noquote() << QStringLiteral("[Chamada] Sala do grupo: ") + QString::fromUtf8(error.what());
  }
  if (secret) _roomCache.insert(groupId, {cacheKey, *secret});
  return secret;
}

QString BrindamelCallsHost::displayName(const QString& account, const QString& badgeName) {
  if (account == _service.accountKey()) return QStringLiteral("Você");
  const auto contact = _service.contactsByKey.constFind(account);
  return shownPersonName(contact != _service.contactsByKey.cend() ? std::optional<Contact>(*contact) : std::nullopt,
                         badgeName,
                         account.size() < 7 ? account : QStringLiteral("Peer ") + account.left(6) + QChar(0x2026));
}

QString BrindamelCallsHost::groupName(const QString& groupId) {
  const auto group = _service.groupsById.constFind(groupId);
  return group == _service.groupsById.cend() ? QStringLiteral("Grupo") : group->name;
}

void BrindamelCallsHost::announceGroupVoice(const QString& groupId) {
  try {
    _service.groupsPart().sendGroupMessage(
        groupId, QStringLiteral("🎙️ Entrei na sala de voz do grupo. Toque no fone, no topo da conversa, para entrar."));
  } catch (const std::exception& error) {
    qInfo().noquote() << QStringLiteral("[Chamada] Sala do grupo: ") + QString::fromUtf8(error.what());
  }
}

}  // namespace brindamel
