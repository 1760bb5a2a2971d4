#include "services/key_vault/key_vault_service.h"
#include "services/key_vault/key_vault_entries.h"

#include "core/errors.h"
#include "services/accounts/profile_scope.h"
#include "services/key_vault/drift_vault_store.h"
#include "services/key_vault/local_file_store.h"
#include "services/key_vault/platform_protected_store.h"

#include <QByteArray>
#include <QDateTime>
#include <QDebug>
#include <QRandomGenerator>

#include <algorithm>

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

// The at-rest form is "enc1:" and the padded base64 of a "c1." envelope's bytes, that is the
// envelope's own base64 with its padding restored. The envelope carries a NUL-terminated text,
// so a plaintext holding U+0000 is stored escaped ("\\" for a backslash, "\\0" for U+0000) and
// marked by a "~" after the prefix, a character base64 never uses: every value written before
// the escape existed still reads as it did. Nothing else is added: a large value costs one
// copy of itself on its way to the library and one on its way back.
const QByteArray kAtRestPrefix = QByteArrayLiteral("enc1:");
const QByteArray kEscapedAtRestPrefix = QByteArrayLiteral("enc1:~");
constexpr qsizetype kMinimumEnvelopeBytes = 28;  // nonce and tag

QByteArray escapeNul(const QByteArray& text) {
  QByteArray out;
  out.reserve(text.size() + text.count('\\') + text.count('\0'));
  for (const char c : text) {
    if (c == '\\') {
      out.append("\\\\", 2);
    } else if (c == '\0') {
      out.append("\\0", 2);
    } else {
      out.append(c);
    }
  }
  return out;
}

std::optional<QByteArray> unescapeNul(const QByteArray& text) {
  QByteArray out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.append(text[i]);
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    if (text[i] == '\\') {
      out.append('\\');
    } else if (text[i] == '0') {
      out.append('\0');
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool isBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The unpadded base64 of `body` when it is strict standard base64 of at least the envelope's
// minimum size; checked without decoding, since media values run to tens of megabytes.
std::optional<QByteArrayView> envelopeBase64(QByteArrayView body) {
  qsizetype length = body.size();
  qsizetype padding = 0;
  while (length > 0 && body[length - 1] == '=' && padding < 2) {
    --length;
    ++padding;
  }
  if (length % 4 == 1 || (padding > 0 && (length + padding) % 4 != 0)) return std::nullopt;
  const QByteArrayView letters = body.first(length);
  if (!std::all_of(letters.begin(), letters.end(), isBase64Letter)) return std::nullopt;
  if (length * 3 / 4 < kMinimumEnvelopeBytes) return std::nullopt;
  return letters;
}

QByteArray atRestEncrypt(const QString& key, const QByteArray& plaintext) {
  const bool escaped = plaintext.contains('\0');
  std::optional<QByteArray> envelope =
      BrindamelFFI::instance().encryptSymmetricUtf8(key, escaped ? escapeNul(plaintext) : plaintext);
  if (!envelope || !envelope->startsWith("c1.")) {
    throw AtRestEncryptionError(QStringLiteral("Falha ao cifrar dado em repouso"));
  }
  QByteArray value = std::move(*envelope);
  value.replace(0, 3, escaped ? kEscapedAtRestPrefix : kAtRestPrefix);
  const qsizetype base64Length = value.size() - (escaped ? kEscapedAtRestPrefix : kAtRestPrefix).size();
  value.append((4 - base64Length % 4) % 4, '=');
  return value;
}

QByteArray atRestDecrypt(const QString& key, const QByteArray& value) {
  const bool escaped = value.startsWith(kEscapedAtRestPrefix);
  if (!escaped && !value.startsWith(kAtRestPrefix)) throw AtRestDecryptionError();
  const QByteArrayView body = QByteArrayView(value).sliced((escaped ? kEscapedAtRestPrefix : kAtRestPrefix).size());
  const std::optional<QByteArrayView> letters = envelopeBase64(body);
  if (!letters) throw AtRestDecryptionError();
  QByteArray envelope;
  envelope.reserve(letters->size() + 3);
  envelope.append("c1.").append(*letters);
  std::optional<QByteArray> plaintext = BrindamelFFI::instance().decryptSymmetricUtf8(key, envelope);
  if (!plaintext) throw AtRestDecryptionError();
  if (!escaped) return std::move(*plaintext);
  std::optional<QByteArray> unescaped = unescapeNul(*plaintext);
  if (!unescaped) throw AtRestDecryptionError();
  return std::move(*unescaped);
}

class ProfileAtRestKey final : public AtRestKey {
 public:
  explicit ProfileAtRestKey(QString key) : _key(std::move(key)) {}
  QString encrypt(const QString& plaintext) const override {
    return QString::fromLatin1(atRestEncrypt(_key, plaintext.toUtf8()));
  }
  QString decrypt(const QString& value) const override {
    return QString::fromUtf8(atRestDecrypt(_key, value.toLatin1()));
  }
  QByteArray encryptUtf8(const QByteArray& plaintext) const override { return atRestEncrypt(_key, plaintext); }
  QByteArray decryptUtf8(const QByteArray& value) const override { return atRestDecrypt(_key, value); }

 private:
  QString _key;
};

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
  // The protected store is the one the host program hands over with its plug-ins.
  return {std::make_unique<PlatformProtectedStore>(), createLocalFileStore(), createAppRegistryStore(),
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
  return QString::fromLatin1(atRestEncrypt(*_profileKey, plaintext.toUtf8()));
}

QString KeyVaultService::decryptData(const QString& value) const {
  if (!_profileKey) throw WrongStateError(QStringLiteral("Cofre bloqueado"));
  return QString::fromUtf8(atRestDecrypt(*_profileKey, value.toLatin1()));
}

std::shared_ptr<const AtRestKey> KeyVaultService::currentKey() const {
  if (!_profileKey) throw WrongStateError(QStringLiteral("Cofre bloqueado: dado não pode ser gravado sem cifra"));
  return std::make_shared<ProfileAtRestKey>(*_profileKey);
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
