// A running account's service for benchmarks: a vault in memory, a database in a temporary
// folder, no direct transport and no relay to reach. The benchmark fills its conversations in
// memory, as the start-up load would, and changes them as the service's own paths do.
#pragma once

#include "../../app/tests/storage/fake_stores.h"
#include "await_task.h"

#include "core/brindamel_ffi.h"
#include "database/app_database.h"
#include "services/accounts/profile_scope.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/key_vault/key_vault_service.h"
#include "services/key_vault/local_file_store.h"
#include "utils/storage_dir.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <memory>

namespace brindamel::bench {

class RunningAccount {
 public:
  RunningAccount() {
    setAppStorageDirectoryForTesting(_dir.path());
    ProfileScope::setCurrent(QStringLiteral("p0"));
    // Nothing leaves this machine: no beacons, and a relay address where nothing listens.
    BrindamelServiceProtocol::setDirectTransportForTesting(std::nullopt);
    BrindamelService::setDefaultRelayForTesting(QStringLiteral("http://127.0.0.1:9"));
    _vault = std::make_unique<KeyVaultService>(KeyVaultService::Dependencies{
        std::make_unique<testing::MemoryStore>(std::make_shared<testing::MemoryStoreState>()), createLocalFileStore(),
        createAppRegistryStore(), [] { return QDateTime::currentMSecsSinceEpoch(); }});
    testing::await(_vault->open());
    testing::await(_vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
    BrindamelService::Dependencies dependencies;
    dependencies.vault = _vault.get();
    service = std::make_unique<BrindamelService>(dependencies);
    const QDeadlineTimer deadline(60000);
    while (!service->isReady && !service->loadError && !service->needsSetup && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Notices go to the screens alone: no notification for the messages a benchmark adds.
    service->notificationsEnabled = false;
  }
  ~RunningAccount() {
    testing::await(service->shutdown());
    service->dispose();
    service.reset();
    testing::await(AppDatabase::closeCurrent());
    _vault.reset();
    setAppStorageDirectoryForTesting(QString());
  }
  RunningAccount(const RunningAccount&) = delete;
  RunningAccount& operator=(const RunningAccount&) = delete;

  bool ready() const { return service && service->isReady; }

  std::unique_ptr<BrindamelService> service;

 private:
  QTemporaryDir _dir;
  std::unique_ptr<KeyVaultService> _vault;
};

}  // namespace brindamel::bench
