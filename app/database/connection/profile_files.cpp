/*
 * Derives where a profile's database lies from its id, opens a worker on that path and deletes the
 * files again. Opening and deleting both take their path from databaseFile, so they reach the same
 * file for the same id. Deletion collects each path that stays behind in one list and carries on.
 */
#include "database/connection/profile_files.h"

#include "utils/storage_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace brindamel {
namespace {

// A file that does not exist counts as gone, so a deletion can be repeated until nothing remains.
void removeFile(const QString& path, QStringList& remaining) {
  if (QFileInfo::exists(path) && !QFile::remove(path)) remaining << path;
}

void removeFolder(const QString& path, QStringList& remaining) {
  QDir folder(path);
  if (folder.exists() && !folder.removeRecursively()) remaining << path;
}

}  // namespace

QString nativeDbPath(const QString& profileId) {
  if (profileId == QStringLiteral("p0")) return QStringLiteral("brindamel_vault.sqlite");
  return QStringLiteral("perfis/") + profileId + QStringLiteral("/vault.sqlite");
}

QString databaseFile(const QString& profileId) { return QDir(appStorageDirectory()).filePath(nativeDbPath(profileId)); }

std::unique_ptr<DatabaseWorker> connectProfileDatabase(const QString& profileId) {
  const QString file = databaseFile(profileId);
  // SQLite creates a missing database file but not its missing parent folders.
  QDir().mkpath(QFileInfo(file).absolutePath());
  return std::make_unique<DatabaseWorker>(file);
}

// Every deletion is tried; what could not go is reported instead of thrown, so a caller can
// keep it pending rather than believe the profile's data is gone.
QCoro::Task<QStringList> deleteDatabaseFiles(QString profileId) {
  QStringList remaining;
  const QString file = databaseFile(profileId);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) removeFile(file + QLatin1String(suffix), remaining);
  // The folder of "p0" is the storage directory itself, and removing it would take the other
  // profiles along.
  if (profileId != QStringLiteral("p0")) removeFolder(QFileInfo(file).absolutePath(), remaining);
  co_return remaining;
}

QCoro::Task<QStringList> deleteAllDatabaseFiles() {
  const QString first = QStringLiteral("p0");
  QStringList remaining = co_await deleteDatabaseFiles(first);
  removeFolder(QDir(appStorageDirectory()).filePath(QStringLiteral("perfis")), remaining);
  co_return remaining;
}

}  // namespace brindamel
