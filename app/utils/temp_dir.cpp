/*
 * Provides an owner-only temporary folder under the storage directory and clears the files out of
 * it, reporting those that stay.
 */
#include "utils/temp_dir.h"

#include "utils/storage_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace brindamel {

QString appTempDir() {
  const QString path = QDir(appStorageDirectory()).filePath(QStringLiteral("brindamel-tmp"));
  if (!QDir().mkpath(path)) {
    throw std::runtime_error("Não foi possível criar a pasta temporária: " + path.toStdString());
  }
  // Applied on each call, so a folder that already existed with wider permissions is narrowed too.
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return path;
}

QStringList cleanAppTempDir() {
  QStringList left;
  QString path;
  try {
    path = appTempDir();
  } catch (const std::exception&) {
    return left;
  }
  // Without Hidden, dotfiles would be missed; without System, broken links would be.
  const QFileInfoList entries = QDir(path).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
  for (const QFileInfo& entry : entries) {
    // A link is removed itself; what it points to is never followed.
    if (!QFile::remove(entry.absoluteFilePath())) left.append(entry.absoluteFilePath());
  }
  return left;
}

}  // namespace brindamel
