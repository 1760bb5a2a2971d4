// The lock, welcome, settings and devices view-models over a real vault, account manager,
// service and security service in a temporary folder, with a relay process on 127.0.0.1 and a
// clock the tests move.
#pragma once

#include "../peer/peer_harness.h"
#include "../storage/fake_stores.h"
#include "await_task.h"
#include "ui_test_support.h"

#include "platform/file_dialogs.h"
#include "services/accounts/account_manager.h"
#include "services/key_vault/key_vault_service.h"
#include "services/security_service.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace brindamel::testing {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Answers the file dialogs as the test scripted them and remembers what they were asked.
class ScriptedFileDialogs final : public FileDialogs {
 public:
  QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName, QByteArray bytes) override;
  QCoro::Task<std::optional<QString>> openFile(QString title) override;

  std::optional<QString> savePath;  // none: the user cancels
  std::optional<QString> openPath;
  QString lastTitle;
  QString lastSuggestedName;
};

class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens a vault over the stores kept in `dir` and `keystore` (a restart keeps them).
  void openVault();
  // Starts the account manager and the security service; with `identity` the device first
  // gets a new account.
  void startAccounts(bool identity);
  // Shuts everything down and starts it again over the same stores, as a new start does.
  void restart(const std::function<void()>& beforeOpen = {});
  BrindamelService& service() { return *manager->running(); }
  bool ready() { return manager->running() && manager->running()->isReady; }
  bool waitingForSetUp() { return manager->running() && manager->running()->needsSetup; }
  qint64 now() const;

  QTemporaryDir dir;
  std::unique_ptr<RelayRunner> relay;
  std::shared_ptr<MemoryStoreState> keystore = std::make_shared<MemoryStoreState>();
  std::unique_ptr<KeyVaultService> vault;
  std::unique_ptr<AccountManager> manager;
  std::unique_ptr<SecurityService> security;
  qint64 clockOffsetMs = 0;
};

}  // namespace brindamel::testing
