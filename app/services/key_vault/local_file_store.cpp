#include "services/key_vault/local_file_store.h"

#include "utils/storage_dir.h"
#include "utils/worker_task.h"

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

LocalFileStore::LocalFileStore(QString fileName, FileAccess access)
    : _fileName(fileName), _state(std::make_shared<State>(State{std::move(fileName), access, std::nullopt})) {}

QString LocalFileStore::filePath() const { return QDir(appStorageDirectory()).filePath(_fileName); }

LocalFileStore::Map LocalFileStore::State::readAll(const QString& path) {
  if (cache) return *cache;
  Map map = Map::object();
  QFile file(path);
  if (file.exists()) {
    if (!file.open(QIODevice::ReadOnly)) fail(QStringLiteral("Falha ao ler ") + fileName);
    const QByteArray text = file.readAll();
    if (!text.isEmpty()) {
      Map parsed = Map::parse(text.constData(), text.constData() + text.size(), nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_object()) fail(fileName + QStringLiteral(" não é um objeto JSON"));
      for (const auto& [key, value] : parsed.items()) {
        if (!value.is_string()) fail(fileName + QStringLiteral(" tem um valor que não é texto"));
      }
      map = std::move(parsed);
    }
  }
  cache = map;
  return map;
}

void LocalFileStore::State::writeAll(const QString& path, const Map& map) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  const QString temporary = path + QStringLiteral(".tmp");
  {
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail(QStringLiteral("Falha ao gravar ") + fileName);
    // Restrict before the first byte lands, so the secret is never readable by others.
    if (access == FileAccess::ownerOnly && !restrictToOwner(temporary)) {
      file.remove();
      fail(QStringLiteral("Falha ao proteger ") + fileName);
    }
    const std::string text = map.dump();
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !file.flush()) {
      file.remove();
      fail(QStringLiteral("Falha ao gravar ") + fileName);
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
    fail(QStringLiteral("Falha ao substituir ") + fileName);
  }
  cache = map;
}

template <typename F>
auto LocalFileStore::_inTurn(F change) -> QCoro::Task<std::invoke_result_t<F&, State&, const QString&>> {
  using Result = std::invoke_result_t<F&, State&, const QString&>;
  // Taken before anything can suspend, so that turns follow the order of the calls.
  const SerialChain::Turn turn = _turns.take();
  const QFuture<void> previous = turn.previous();
  // Resolved here, on the caller's thread, where a test points the storage directory.
  const QString path = filePath();
  // Held by this frame and the worker: the store may go away while a call waits for its turn.
  std::shared_ptr<State> state = _state;
  if (!previous.isFinished()) co_await previous;
  // Named before it is awaited: GCC 12 may destroy a temporary inside a co_await expression twice.
  QCoro::Task<Result> working =
      runOnWorker([state = std::move(state), path, change = std::move(change)]() mutable { return change(*state, path); });
  co_return co_await std::move(working);
}

QCoro::Task<std::optional<QString>> LocalFileStore::read(QString key) {
  // Each task named before it is awaited, as above.
  QCoro::Task<std::optional<QString>> reading =
      _inTurn([key = key.toStdString()](State& state, const QString& path) -> std::optional<QString> {
        const Map map = state.readAll(path);
        const auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
      });
  co_return co_await std::move(reading);
}

QCoro::Task<void> LocalFileStore::write(QString key, QString value) {
  QCoro::Task<bool> writing =
      _inTurn([key = key.toStdString(), value = value.toStdString()](State& state, const QString& path) {
        Map map = state.readAll(path);
        map[key] = value;
        state.writeAll(path, map);
        return true;
      });
  co_await std::move(writing);
}

QCoro::Task<void> LocalFileStore::remove(QString key) {
  QCoro::Task<bool> removing = _inTurn([key = key.toStdString()](State& state, const QString& path) {
    Map map = state.readAll(path);
    if (map.erase(key) == 0) return false;
    state.writeAll(path, map);
    return true;
  });
  co_await std::move(removing);
}

std::unique_ptr<LocalFileStore> createLocalFileStore() {
  return std::make_unique<LocalFileStore>(QStringLiteral("brindamel_keystore.json"), FileAccess::ownerOnly);
}

std::unique_ptr<LocalFileStore> createAppRegistryStore() {
  return std::make_unique<LocalFileStore>(QStringLiteral("brindamel_contas.json"));
}

}  // namespace brindamel
