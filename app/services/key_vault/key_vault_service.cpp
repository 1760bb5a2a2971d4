#include "services/key_vault/key_vault_service.h"
#include "services/key_vault/key_vault_entries.h"

#include "core/errors.h"
#include "services/accounts/profile_scope.h"
#include "services/key_vault/drift_vault_store.h"
#include "services/key_vault/local_file_store.h"
#include "services/key_vault/secure_storage_store.h"

#include <QByteArray>
#include <QDateTime>
#include <QDebug>
#include <QRandomGenerator>

namespace brindamel {
namespace {

const QString kIdentitySecrets = QStringLiteral("identity_secrets_v2");
const QString kIdentityPublic = QStringLiteral("identity_public_v2");
const QString kDeviceSecrets = QStringLiteral("device_secrets_v2");

KeyVaultService*& installedVault() {
  static KeyVaultService* vault = nullptr;
  return vault;
}

Json parseObject(const QString& text) {
  Json value = Json::parse(text.toStdString(), nullptr, /*allow_exceptions=*/false);
  return value.is_object() ? value : Json();
}

QString str(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

}  // namespace

QString toString(VaultState state) {
  switch (state) {
    case VaultState::empty: return QStringLiteral("empty");
    case VaultState::unlocked: return QStringLiteral("unlocked");
    case VaultState::pinLocked: return QStringLiteral("pinLocked");
    case VaultState::keystoreUnavailable: return QStringLiteral("keystoreUnavailable");
  }
  return {};
}

QString toString(KeyBackend backend) {
  return backend == KeyBackend::keystore ? QStringLiteral("keystore") : QStringLiteral("file");
}

KeyVaultService::Dependencies KeyVaultService::defaultDependencies() {
  return {std::make_unique<SecureStorageStore>(), createLocalFileStore(), createAppRegistryStore(),
          [] { return QDateTime::currentMSecsSinceEpoch(); }};
}

KeyVaultService& KeyVaultService::instance() {
  static KeyVaultService vault(defaultDependencies());
  return vault;
}

KeyVaultService::KeyVaultService(Dependencies dependencies)
    : _keystoreStore(std::move(dependencies.keystoreStore)),
      _fileStore(std::move(dependencies.fileStore)),
      _databaseStore(std::make_unique<DriftVaultStore>()),
      _registryStore(std::move(dependencies.registryStore)),
      _nowMs(std::move(dependencies.nowMs)) {
  installedVault() = this;
  installAtRestCipher(this);
  (void)ProfileScope::current();  // makes the database layer follow the profile scope
}

KeyVaultService::~KeyVaultService() {
  if (installedVault() == this) {
    installedVault() = nullptr;
    installAtRestCipher(nullptr);
  }
}

QString KeyVaultService::_profileKeyName(const QString& id) { return vault_entries::kDataKey + QLatin1Char('.') + id; }

QString KeyVaultService::_randomHex() {
  QByteArray bytes(32, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 8);
  const QString hex = QString::fromLatin1(bytes.toHex());
  bytes.fill('\0');
  return hex;
}

QString KeyVaultService::_encryptUnder(const QString& key, const QString& plaintext, const QString& failure) const {
  const std::optional<QString> envelope = BrindamelFFI::instance().encryptSymmetric(key, plaintext);
  if (!envelope || !envelope->startsWith(QStringLiteral("c1."))) throw WrongStateError(failure);
  return *envelope;
}

std::optional<QString> KeyVaultService::_decryptUnder(const QString& key, const QString& envelope) const {
  return BrindamelFFI::instance().decryptSymmetric(key, envelope);
}

QString KeyVaultService::encryptData(const QString& plaintext) const {
  if (!_profileKey) throw WrongStateError(QStringLiteral("Cofre bloqueado: dado não pode ser gravado sem cifra"));
  const QString envelope = _encryptUnder(*_profileKey, plaintext, QStringLiteral("Falha ao cifrar dado em repouso"));
  const QByteArray bytes = QByteArray::fromBase64(envelope.mid(3).toLatin1());
  return QStringLiteral("enc1:") + QString::fromLatin1(bytes.toBase64());
}

QString KeyVaultService::decryptData(const QString& value) const {
  if (!_profileKey) throw WrongStateError(QStringLiteral("Cofre bloqueado"));
  if (!isEncryptedAtRest(value)) throw AtRestDecryptionError();
  const auto decoded = QByteArray::fromBase64Encoding(value.mid(5).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() < 28) throw AtRestDecryptionError();
  const QString envelope =
      QStringLiteral("c1.") + QString::fromLatin1(decoded.decoded.toBase64(QByteArray::OmitTrailingEquals));
  const std::optional<QString> plaintext = _decryptUnder(*_profileKey, envelope);
  if (!plaintext) throw AtRestDecryptionError();
  return *plaintext;
}

QCoro::Task<void> KeyVaultService::_ensureDk() {
  if (_activeStore == nullptr) throw WrongStateError(_errorText.value_or(QStringLiteral("Keystore indisponível")));
  if (!_profileKey) {
    if (_pinEnabled) throw WrongStateError(QStringLiteral("Cofre bloqueado: desbloqueie com o PIN antes"));
    if (_masterKey || ProfileScope::current() != QStringLiteral("p0")) {
      throw WrongStateError(QStringLiteral("Chave da conta indisponível"));
    }
    const QString key = _randomHex();
    Json record = Json::object();
    record["mode"] = "plain";
    record["dk"] = key.toStdString();
    const QString text = QString::fromStdString(record.dump());
    co_await _activeStore->write(vault_entries::kDataKey, text);
    _masterKey = key;
    _profileKey = key;
    if (!_registry) _registry = ProfileRegistry::legacy();
  }
  const QString backendName = toString(*_backend);
  co_await _registryStore->write(vault_entries::kBackend, backendName);
}

QCoro::Task<std::optional<QString>> KeyVaultService::_profileDk(QString id, QString underKey) {
  for (const QString& name : {_profileKeyName(id), _profileKeyName(id) + QStringLiteral(".next")}) {
    const std::optional<QString> stored = co_await _activeStore->read(name);
    if (!stored) continue;
    const Json record = parseObject(*stored);
    if (!record.is_object() || !record.contains("dk") || !record["dk"].is_string()) continue;
    if (auto key = _decryptUnder(underKey, str(record["dk"]))) co_return key;
  }
  co_return std::nullopt;
}

QCoro::Task<void> KeyVaultService::_activate(QString id) {
  if (!_masterKey) throw WrongStateError(QStringLiteral("Cofre bloqueado"));
  QString key;
  if (id == QStringLiteral("p0")) {
    key = *_masterKey;
  } else {
    const QString master = *_masterKey;
    const std::optional<QString> found = co_await _profileDk(id, master);
    if (!found) throw WrongStateError(QStringLiteral("chave da conta ausente"));
    key = *found;
  }
  ProfileScope::setCurrent(id);
  _profileKey = key;
}

QCoro::Task<void> KeyVaultService::storeIdentity(BrindamelIdentityData identity) {
  if (_activeStore == nullptr) throw WrongStateError(_errorText.value_or(QStringLiteral("Keystore indisponível")));
  if (identity.secretSeedHex.isEmpty() || identity.x25519SecretHex.isEmpty()) {
    throw InvalidArgumentError(QStringLiteral("Identidade sem segredos"));
  }
  co_await _ensureDk();
  Json secrets = Json::object();
  secrets["secret_seed_hex"] = identity.secretSeedHex.toStdString();
  secrets["x25519_secret_hex"] = identity.x25519SecretHex.toStdString();
  const QString sealed = _encryptUnder(*_profileKey, QString::fromStdString(secrets.dump()),
                                       QStringLiteral("Falha ao cifrar a identidade"));
  Json publicPart = Json::object();
  publicPart["public_id"] = identity.publicId.toStdString();
  publicPart["x25519_public_hex"] = identity.x25519PublicHex.toStdString();
  const QString publicText = QString::fromStdString(publicPart.dump());
  co_await _databaseStore->write(kIdentitySecrets, sealed);
  co_await _databaseStore->write(kIdentityPublic, publicText);
  _state = VaultState::unlocked;
}

QCoro::Task<std::optional<BrindamelIdentityData>> KeyVaultService::loadIdentity() {
  const std::optional<QString> secrets = co_await _databaseStore->read(kIdentitySecrets);
  const std::optional<QString> publicText = co_await _databaseStore->read(kIdentityPublic);
  if (!secrets || !publicText) co_return std::nullopt;
  if (!_profileKey) throw WrongStateError(QStringLiteral("Cofre bloqueado"));
  const std::optional<QString> opened = _decryptUnder(*_profileKey, *secrets);
  const QString failure = QStringLiteral("Falha ao decifrar a identidade (chave de dados incorreta)");
  if (!opened) throw WrongStateError(failure);
  const Json secret = parseObject(*opened);
  const Json pub = parseObject(*publicText);
  Json combined = Json::object();
  for (const char* key : {"public_id", "x25519_public_hex"}) {
    if (pub.is_object() && pub.contains(key)) combined[key] = pub[key];
  }
  for (const char* key : {"secret_seed_hex", "x25519_secret_hex"}) {
    if (secret.is_object() && secret.contains(key)) combined[key] = secret[key];
  }
  co_return BrindamelIdentityData::fromJson(combined);
}

QCoro::Task<void> KeyVaultService::storeDeviceSeed(QString seedHex) {
  co_await _ensureDk();
  Json record = Json::object();
  record["device_seed_hex"] = seedHex.toStdString();
  const QString sealed = _encryptUnder(*_profileKey, QString::fromStdString(record.dump()),
                                       QStringLiteral("Falha ao cifrar a seed do dispositivo"));
  co_await _databaseStore->write(kDeviceSecrets, sealed);
}

QCoro::Task<std::optional<QString>> KeyVaultService::loadDeviceSeed() {
  const std::optional<QString> stored = co_await _databaseStore->read(kDeviceSecrets);
  if (!stored) co_return std::nullopt;
  if (!_profileKey) throw WrongStateError(QStringLiteral("Cofre bloqueado"));
  const std::optional<QString> opened = _decryptUnder(*_profileKey, *stored);
  const Json record = opened ? parseObject(*opened) : Json();
  if (!record.is_object() || !record.contains("device_seed_hex") || !record["device_seed_hex"].is_string()) {
    throw WrongStateError(QStringLiteral("Falha ao decifrar a seed do dispositivo"));
  }
  co_return str(record["device_seed_hex"]);
}

void KeyVaultService::lock() {
  if (!_pinEnabled) return;
  _masterKey.reset();
  _profileKey.reset();
}

QCoro::Task<bool> KeyVaultService::_hasStoredIdentity(bool registryHeldProfiles) {
  if (registryHeldProfiles) co_return true;
  const std::optional<QString> secrets = co_await _databaseStore->read(kIdentitySecrets);
  co_return secrets.has_value();
}

}  // namespace brindamel
