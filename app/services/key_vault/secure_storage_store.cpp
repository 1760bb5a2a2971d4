#include "services/key_vault/secure_storage_store.h"

#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

#include <memory>
#include <stdexcept>

namespace brindamel {
namespace {

struct LaterDeleter {
  void operator()(QObject* object) const { object->deleteLater(); }
};

template <typename Job>
std::unique_ptr<Job, LaterDeleter> makeJob(const QString& service, const QString& key) {
  std::unique_ptr<Job, LaterDeleter> job(new Job(service));
  job->setAutoDelete(false);
  job->setKey(key);
  return job;
}

[[noreturn]] void fail(const QKeychain::Job& job) {
  throw std::runtime_error(QStringLiteral("erro %1 do chaveiro: %2").arg(job.error()).arg(job.errorString()).toStdString());
}

}  // namespace

SecureStorageStore::SecureStorageStore(QString service) : _service(std::move(service)) {}

QCoro::Task<std::optional<QString>> SecureStorageStore::read(QString key) {
  auto job = makeJob<QKeychain::ReadPasswordJob>(_service, key);
  job->start();
  co_await qCoro(job.get(), &QKeychain::Job::finished);
  if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
  if (job->error() != QKeychain::NoError) fail(*job);
  co_return job->textData();
}

QCoro::Task<void> SecureStorageStore::write(QString key, QString value) {
  auto job = makeJob<QKeychain::WritePasswordJob>(_service, key);
  job->setTextData(value);
  job->start();
  co_await qCoro(job.get(), &QKeychain::Job::finished);
  if (job->error() != QKeychain::NoError) fail(*job);
}

QCoro::Task<void> SecureStorageStore::remove(QString key) {
  auto job = makeJob<QKeychain::DeletePasswordJob>(_service, key);
  job->start();
  co_await qCoro(job.get(), &QKeychain::Job::finished);
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) fail(*job);
}

}  // namespace brindamel
