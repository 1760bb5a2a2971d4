/*
 * Each operation on the text first obtains the preferences store through init(), then works with
 * the two copies. write() fills the preferences before the file, read() tries the file first, and
 * remove() goes for both, since a copy left behind would be read back.
 */
#include "services/storage_service.h"

#include "utils/storage_dir.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <stdexcept>

namespace brindamel {

QCoro::Task<QString> getAppStorageDirectory() { co_return appStorageDirectory(); }

StorageService& StorageService::instance() {
  static StorageService service;
  return service;
}

QCoro::Task<void> StorageService::init() {
  if (_preferences) co_return;
  auto preferences = std::make_unique<QSettings>();
  if (preferences->status() != QSettings::NoError) {
    throw std::runtime_error("Preferências indisponíveis");
  }
  // Kept only once the status is good, so after a failure the next call tries again.
  _preferences = std::move(preferences);
}

QString StorageService::_filePath() const { return QDir(appStorageDirectory()).filePath(kName); }

QCoro::Task<std::optional<QString>> StorageService::read() {
  co_await init();
  try {
    QFile file(_filePath());
    if (file.exists() && file.open(QIODevice::ReadOnly)) co_return QString::fromUtf8(file.readAll());
  } catch (const std::exception&) {
    // An unreadable file falls back to the preferences copy.
  }
  const QVariant copy = _preferences->value(kName);
  // An absent key gives an invalid value, which keeps nothing stored distinct from a stored empty
  // text.
  if (!copy.isValid()) co_return std::nullopt;
  co_return copy.toString();
}

QCoro::Task<void> StorageService::write(QString text) {
  co_await init();
  _preferences->setValue(kName, text);
  _preferences->sync();
  try {
    // QSaveFile replaces the target only on commit, so an interrupted write leaves the old file
    // whole.
    QSaveFile file(_filePath());
    if (file.open(QIODevice::WriteOnly)) {
      file.write(text.toUtf8());
      file.commit();
    }
  } catch (const std::exception&) {
    // The preferences copy is enough to read the state back.
  }
}

QCoro::Task<void> StorageService::remove() {
  co_await init();
  _preferences->remove(kName);
  _preferences->sync();
  try {
    QFile::remove(_filePath());
  } catch (const std::exception&) {
  }
}

}  // namespace brindamel
