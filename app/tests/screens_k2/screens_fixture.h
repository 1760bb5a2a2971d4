// A loaded account service over a real vault, database and relay process in a temporary
// folder, for the contact, group, request, profile and relay pages' view-models; and other
// accounts that hold signed device lists.
#pragma once

#include "../peer/peer_harness.h"
#include "await_task.h"

#include "core/brindamel_ffi.h"
#include "models/group.h"
#include "protocol/device_keys.h"
#include "protocol/device_list.h"
#include "services/brindamel_service.h"
#include "services/key_vault/key_vault_service.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace brindamel::testing {

bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Another account, with `devices` devices in its signed list.
struct OtherAccount {
  explicit OtherAccount(int devices = 1);
  BrindamelIdentityData identity;
  std::optional<SignedDeviceList> signedList;
  QString account() const { return identity.publicId; }
};

class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void startService();
  // Adds the account as a contact with its device list (and a profile name when given).
  void addContact(const OtherAccount& other, const std::optional<QString>& name);
  // A group held by the service, with its conversation; `me` is added to the members.
  Group addGroup(const QString& id, const QString& name, const QString& creator, QStringList admins,
                 QStringList others, bool kicked = false);

  QTemporaryDir dir;
  std::unique_ptr<RelayRunner> relay;
  std::unique_ptr<KeyVaultService> vault;
  std::unique_ptr<BrindamelService> service;
};

}  // namespace brindamel::testing
