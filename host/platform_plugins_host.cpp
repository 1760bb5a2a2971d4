#include "platform_plugins_host.h"

#include "services/key_vault/secure_storage_store.h"

#include <QDesktopServices>

namespace brindamel::host {
namespace {

// No link reaches this program from outside yet: nothing is ever handed over.
class NoIncomingLinks final : public IncomingLinkSource {
 public:
  void listen(std::function<void(const QString&)>) override {}
};

// The system's secret store: the application's keychain store (qtkeychain) under the
// program's service name, offered to the module as its protected storage.
class KeychainStorage final : public ProtectedStorage {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override { return _store.read(std::move(key)); }
  QCoro::Task<void> write(QString key, QString value) override {
    return _store.write(std::move(key), std::move(value));
  }
  QCoro::Task<void> remove(QString key) override { return _store.remove(std::move(key)); }

 private:
  SecureStorageStore _store{QStringLiteral("brindamel")};
};

class DesktopUrlLauncher final : public UrlLauncher {
 public:
  bool launch(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

}  // namespace

void registerPlatformPlugins(PlatformPlugins& plugins) {
  static NoIncomingLinks incomingLinks;
  static KeychainStorage protectedStorage;
  static DesktopUrlLauncher urlLauncher;
  plugins.incomingLinks = &incomingLinks;
  plugins.protectedStorage = &protectedStorage;
  plugins.urlLauncher = &urlLauncher;
}

}  // namespace brindamel::host
