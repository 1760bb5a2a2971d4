// The calls service's view of one account service.
#pragma once

#include "calls/calls_service.h"

#include <QMap>
#include <QPair>

namespace brindamel {

class BrindamelService;

class BrindamelCallsHost final : public CallsHost {
public:
  explicit BrindamelCallsHost(BrindamelService& service) : _service(service) {}

  BrindamelFFI& bridge() override;
  QString accountId() const override;
  std::optional<DeviceKeys> deviceKeys() const override;
  std::optional<SignedDeviceList> myDeviceList() const override;
  QString myName() const override;
  bool forceRelay() const override;
  QString defaultRelayUrl() const override;

  std::optional<SignedDeviceList> knownDeviceList(const QString& account) override;
  bool isGroupMember(const QString& groupId, const QString& account) override;
  std::optional<VoiceRoomSecret> groupRoom(const QString& groupId) override;
  QString displayName(const QString& account, const QString& badgeName) override;
  QString groupName(const QString& groupId) override;
  void announceGroupVoice(const QString& groupId) override;

private:
  BrindamelService& _service;
  // group id -> (epoch ":" group key, its room): derived again only after a key change.
  QMap<QString, QPair<QString, VoiceRoomSecret>> _roomCache;
};

}  // namespace brindamel
