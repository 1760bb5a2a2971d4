#include "services/key_vault/local_file_store.h"

#include "utils/storage_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#include <aclapi.h>
#endif

namespace brindamel {
namespace {

[[noreturn]] void fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

#ifdef Q_OS_WIN
// Replaces the file's inherited permissions with one entry: full access for the current user.
bool restrictToOwner(const QString& path) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  const bool gotUser = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!gotUser) return false;
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  PACL acl = nullptr;
  if (SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) return false;
  std::wstring native = QDir::toNativeSeparators(path).toStdWString();
  const DWORD rc = SetNamedSecurityInfoW(native.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, acl, nullptr);
  LocalFree(acl);
  return rc == ERROR_SUCCESS;
}
#else
bool restrictToOwner(const QString& path) {
  return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}
#endif

}  // namespace

LocalFileStore::LocalFileStore(QString fileName, FileAccess access) : _fileName(std::move(fileName)), _access(access) {}

QString LocalFileStore::filePath() const { return QDir(appStorageDirectory()).filePath(_fileName); }

LocalFileStore::Map LocalFileStore::_readAll() {
  if (_cache) return *_cache;
  Map map = Map::object();
  QFile file(filePath());
  if (file.exists()) {
    if (!file.open(QIODevice::ReadOnly)) fail(QStringLiteral("Falha ao ler ") + _fileName);
    const QByteArray text = file.readAll();
    if (!text.isEmpty()) {
      Map parsed = Map::parse(text.constData(), text.constData() + text.size(), nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_object()) fail(_fileName + QStringLiteral(" não é um objeto JSON"));
      for (const auto& [key, value] : parsed.items()) {
        if (!value.is_string()) fail(_fileName + QStringLiteral(" tem um valor que não é texto"));
      }
      map = std::move(parsed);
    }
  }
  _cache = map;
  return map;
}

void LocalFileStore::_writeAll(const Map& map) {
  const QString path = filePath();
  QDir().mkpath(QFileInfo(path).absolutePath());
  const QString temporary = path + QStringLiteral(".tmp");
  {
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail(QStringLiteral("Falha ao gravar ") + _fileName);
    // Restrict before the first byte lands, so the secret is never readable by others.
    if (_access == FileAccess::ownerOnly && !restrictToOwner(temporary)) {
      file.remove();
      fail(QStringLiteral("Falha ao proteger ") + _fileName);
    }
    const std::string text = map.dump();
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !file.flush()) {
      file.remove();
      fail(QStringLiteral("Falha ao gravar ") + _fileName);
    }
#ifdef Q_OS_UNIX
    ::fsync(file.handle());
#endif
  }
  std::error_code error;
  std::filesystem::rename(std::filesystem::path(temporary.toStdU16String()),
                          std::filesystem::path(path.toStdU16String()), error);
  if (error) {
    QFile::remove(temporary);
    fail(QStringLiteral("Falha ao substituir ") + _fileName);
  }
  _cache = map;
}

QCoro::Task<std::optional<QString>> LocalFileStore::read(QString key) {
  const Map map = _readAll();
  const auto it = map.find(key.toStdString());
  if (it == map.end()) co_return std::nullopt;
  co_return QString::fromStdString(it->get<std::string>());
}

QCoro::Task<void> LocalFileStore::write(QString key, QString value) {
  Map map = _readAll();
  map[key.toStdString()] = value.toStdString();
  _writeAll(map);
  co_return;
}

QCoro::Task<void> LocalFileStore::remove(QString key) {
  Map map = _readAll();
  if (map.erase(key.toStdString()) > 0) _writeAll(map);
  co_return;
}

std::unique_ptr<LocalFileStore> createLocalFileStore() {
  return std::make_unique<LocalFileStore>(QStringLiteral("brindamel_keystore.json"), FileAccess::ownerOnly);
}

std::unique_ptr<LocalFileStore> createAppRegistryStore() {
  return std::make_unique<LocalFileStore>(QStringLiteral("brindamel_contas.json"));
}

}  // namespace brindamel
