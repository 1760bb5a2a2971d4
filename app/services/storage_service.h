// StorageService keeps the security state's text twice: in a file of the storage directory and
// in the preferences store, so either copy suffices when the other is lost.
#pragma once

#include <QCoro/QCoroTask>
#include <QSettings>
#include <QString>

#include <memory>
#include <optional>

namespace brindamel {

// The application storage directory as an operation of the event loop.
QCoro::Task<QString> getAppStorageDirectory();

class StorageService final {
 public:
  static inline const QString kName = QStringLiteral("brindamel_security_state.json");

  static StorageService& instance();

  // Obtains the preferences store; raises when it cannot be used.
  QCoro::Task<void> init();
  // The file's text when it can be read, else the preferences copy, else absent.
  QCoro::Task<std::optional<QString>> read();
  QCoro::Task<void> write(QString text);
  QCoro::Task<void> remove();

 private:
  QString _filePath() const;
  std::unique_ptr<QSettings> _preferences;
};

}  // namespace brindamel
