/*
 * Picks, creates and remembers the data directory. The outcome, a path or an error text, is kept,
 * and resolve() does not run again once either is set.
 */
#include "utils/storage_dir.h"

#include <QDir>
#include <QStandardPaths>

#include <optional>
#include <stdexcept>

namespace brindamel {
namespace {

struct Resolution {
  std::optional<QString> directory;
  std::optional<QString> failure;
  QString overridePath;
};

Resolution& resolution() {
  static Resolution state;
  return state;
}

QString resolve() {
  Resolution& state = resolution();
  QString path = state.overridePath;
  if (path.isEmpty()) path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (path.isEmpty()) path = QDir(QDir::tempPath()).filePath(QStringLiteral("brindamel_data"));
  if (!QDir().mkpath(path)) {
    throw std::runtime_error("Não foi possível criar a pasta de dados: " + path.toStdString());
  }
  // Absolute, so a later change of working directory cannot move the cached path.
  return QDir(path).absolutePath();
}

}  // namespace

QString appStorageDirectory() {
  Resolution& state = resolution();
  if (state.directory) return *state.directory;
  if (state.failure) throw std::runtime_error(state.failure->toStdString());
  try {
    state.directory = resolve();
  } catch (const std::exception& error) {
    // Kept as text so that later calls throw the same message without trying mkpath again.
    state.failure = QString::fromStdString(error.what());
    throw;
  }
  return *state.directory;
}

void setAppStorageDirectoryForTesting(const QString& path) {
  // Clears first, since a cached directory or failure would win over the new path.
  resolution() = Resolution{};
  resolution().overridePath = path;
}

}  // namespace brindamel
