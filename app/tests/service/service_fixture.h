// A loaded service over a real vault, database and relay process in a temporary folder, and a
// second account that seals envelopes to it.
#pragma once

#include "../peer/peer_harness.h"
#include "await_task.h"

#include "core/brindamel_ffi.h"
#include "protocol/device_keys.h"
#include "protocol/device_list.h"
#include "protocol/sealed_envelope.h"
#include "services/brindamel_service.h"
#include "services/key_vault/key_vault_service.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace brindamel::testing {

// The message of the error the task throws, or "<sem erro>".
template <typename T>
QString errorOf(QCoro::Task<T>&& task) {
  try {
    await(std::move(task));
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
  return QStringLiteral("<sem erro>");
}

bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Another account with one device, able to seal packets to a device.
struct OtherAccount {
  OtherAccount();
  BrindamelIdentityData identity;
  DeviceKeys device;
  DeviceList list;
  std::optional<SignedDeviceList> signedList;

  QString account() const { return identity.publicId; }
  // Re-signs `list` after a change.
  void resign();
  // Adds a device named `name` to the account's list, re-signed; the new device's keys.
  DeviceKeys addDevice(const QString& name);
  QString seal(const Json& packet, const QString& recipientX25519) const;
  // The relay payload that carries `envelope` to the device of `recipientX25519`.
  QString relayPayload(const QString& envelope, const QString& recipientX25519) const;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the service and waits for its load; `withIdentity` false leaves the vault empty.
  // `onCreated` runs before the load starts reporting, so a listener misses nothing of it.
  void startService(bool withIdentity = true, const std::function<void(BrindamelService&)>& onCreated = {});
  // Shuts the running service down and lets it go, as a stop of the program would.
  void stopService();

  // Makes `account` a contact named `name` of the running service, with its device list and its
  // conversation; the contact as stored.
  Contact addKnownContact(const OtherAccount& account, const QString& name);

  // The packets waiting at the test relay for `device`, opened, in order, once the service's
  // sends have ended; they are taken from the relay.
  std::vector<OpenedPacket> inbox(const DeviceKeys& device);

  QTemporaryDir dir;
  std::unique_ptr<RelayRunner> relay;
  std::unique_ptr<KeyVaultService> vault;
  std::unique_ptr<BrindamelService> service;
  qint64 clockOffsetMs = 0;
  std::optional<qint64> fixedNowMs;
  qint64 now() const;
};

}  // namespace brindamel::testing
