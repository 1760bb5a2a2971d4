#include "platform_plugins_host.h"

#include <QCoro/QCoroSignal>
#include <QDesktopServices>
#include <qt6keychain/keychain.h>

#include <stdexcept>

namespace brindamel::host {
namespace {

// No link reaches this program from outside yet: nothing is ever handed over.
class NoIncomingLinks final : public IncomingLinkSource {
 public:
  void listen(std::function<void(const QString&)>) override {}
};

// The system's secret store through qtkeychain, under the program's service name.
class KeychainStorage final : public ProtectedStorage {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override {
    auto* job = new QKeychain::ReadPasswordJob(kService);
    job->setKey(key);
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await std::move(finished);
    if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
    if (job->error() != QKeychain::NoError) throw std::runtime_error(job->errorString().toStdString());
    co_return job->textData();
  }
  QCoro::Task<void> write(QString key, QString value) override {
    auto* job = new QKeychain::WritePasswordJob(kService);
    job->setKey(key);
    job->setTextData(value);
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await std::move(finished);
    if (job->error() != QKeychain::NoError) throw std::runtime_error(job->errorString().toStdString());
  }
  QCoro::Task<void> remove(QString key) override {
    auto* job = new QKeychain::DeletePasswordJob(kService);
    job->setKey(key);
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await std::move(finished);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
      throw std::runtime_error(job->errorString().toStdString());
    }
  }

 private:
  static inline const QString kService = QStringLiteral("brindamel");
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
