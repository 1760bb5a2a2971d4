// The account views over a real account manager and its running service: what they show follows
// the service's notifications (identity, name, the phrase flag).
#include "fake_stores.h"
#include "widgets_test_support.h"

#include "core/brindamel_ffi.h"
#include "database/app_database.h"
#include "services/accounts/account_manager.h"
#include "services/accounts/profile_scope.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/key_vault/key_vault_service.h"
#include "utils/storage_dir.h"
#include "widgets/account_keys.h"
#include "widgets/account_list_model.h"
#include "widgets/current_account.h"

#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using testing::MemoryStore;
using testing::MemoryStoreState;
using testing::await;
using testing::waitFor;

TEST(LiveAccountTest, ViewsFollowTheRunningService) {
  ASSERT_TRUE(BrindamelFFI::instance().isAvailable());
  QTemporaryDir dir;
  await(AppDatabase::closeCurrent());
  setAppStorageDirectoryForTesting(dir.filePath(QStringLiteral("app")));
  ProfileScope::setCurrent(QStringLiteral("p0"));
  // Nothing here may leave 127.0.0.1: no direct transport, and a relay address that refuses.
  BrindamelServiceProtocol::setDirectTransportForTesting(std::nullopt);
  BrindamelService::setDefaultRelayForTesting(QStringLiteral("http://127.0.0.1:9"));
  {
    KeyVaultService vault(KeyVaultService::Dependencies{
        std::make_unique<MemoryStore>(std::make_shared<MemoryStoreState>()),
        std::make_unique<MemoryStore>(std::make_shared<MemoryStoreState>()),
        std::make_unique<MemoryStore>(std::make_shared<MemoryStoreState>()), {}});
    await(vault.open());
    const BrindamelIdentityData identity = BrindamelFFI::instance().generateIdentity();
    await(vault.storeIdentity(identity));
    AccountManagerDependencies deps;
    deps.vault = &vault;
    deps.disposeDelayMs = 10;
    qint64 clockOffsetMs = 0;
    deps.nowMs = [&clockOffsetMs] { return QDateTime::currentMSecsSinceEpoch() + clockOffsetMs; };
    AccountManager manager(deps);
    CurrentAccount account(manager);
    AccountListModel model(manager);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);

    manager.startSession();
    ASSERT_TRUE(waitFor([&] { return manager.running() && manager.running()->isReady; }, 15000));
    ASSERT_TRUE(waitFor([&] { return account.hasIdentity() && model.rowCount() == 1; }, 5000));
    EXPECT_EQ(account.accountId(), identity.publicId);
    EXPECT_FALSE(account.phraseConfirmed());
    EXPECT_EQ(account.badge(), CurrentAccount::PhraseBadge);
    EXPECT_EQ(account.accountCount(), 1);
    EXPECT_TRUE(model.data(model.index(0), AccountListModel::IsCurrentRole).toBool());
    EXPECT_EQ(model.data(model.index(0), AccountListModel::ShortIdRole).toString(), AccountKeys::shortId(identity.publicId));
    EXPECT_TRUE(model.canAddMore());

    // A new name and the confirmed phrase reach the views through the service's notification.
    manager.running()->username = QStringLiteral("Ana Lima");
    manager.running()->contactCard().markPhraseConfirmed();
    ASSERT_TRUE(waitFor([&] { return account.phraseConfirmed(); }, 5000));
    EXPECT_EQ(account.badge(), CurrentAccount::NoBadge);
    EXPECT_EQ(account.username(), QStringLiteral("Ana Lima"));
    EXPECT_EQ(model.data(model.index(0), AccountListModel::TitleRole).toString(), QStringLiteral("Ana Lima"));

    // The only relay refuses: once it has been down for 8 s the relay banner's flag is up.
    EXPECT_FALSE(account.relayOffline());
    ASSERT_TRUE(waitFor([&] { return manager.running()->relayDownSince.has_value(); }, 5000));
    clockOffsetMs = 9000;
    manager.running()->_notify();
    EXPECT_TRUE(waitFor([&] { return account.relayOffline(); }, 2000));

    await(manager.closeSession());
  }
  await(AppDatabase::closeCurrent());
  BrindamelService::setDefaultRelayForTesting(std::nullopt);
  setAppStorageDirectoryForTesting(QString());
}

}  // namespace
}  // namespace brindamel
