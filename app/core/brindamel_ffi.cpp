#include "core/brindamel_ffi.h"

#include "brindamel_core.h"
#include "utils/worker_task.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <exception>
#include <functional>
#include <vector>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

namespace brindamel {

namespace {

#if defined(_WIN32)
constexpr const char* kLibraryFileName = "brindamel_core.dll";
#elif defined(__APPLE__)
constexpr const char* kLibraryFileName = "libbrindamel_core.dylib";
#else
constexpr const char* kLibraryFileName = "libbrindamel_core.so";
#endif

QString unavailableText(const QString& error) {
  return QStringLiteral("Biblioteca criptográfica nativa indisponível: ") + error;
}

// The directory of the module (shared library or program) that holds this code.
QString ownModuleDirectory() {
#ifdef _WIN32
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&ownModuleDirectory), &module)) {
    return {};
  }
  std::vector<wchar_t> buffer(32768);
  const DWORD length = GetModuleFileNameW(module, buffer.data(), DWORD(buffer.size()));
  if (length == 0 || length >= buffer.size()) return {};
  return QFileInfo(QString::fromWCharArray(buffer.data(), int(length))).absolutePath();
#else
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ownModuleDirectory), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
#endif
}

// Strict UTF-8: a result with an invalid sequence is an error, never a text with U+FFFD in it.
QString strictUtf8(const char* text) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  QString decoded = decoder.decode(QByteArrayView(text));
  if (decoder.hasError()) {
    throw InvalidArgumentError(QStringLiteral("Resposta da biblioteca nativa não é UTF-8 válido"));
  }
  return decoded;
}

Json jsonObjectFrom(const QString& text) {
  auto value = parseJsonObject(text);
  if (!value) {
    throw InvalidArgumentError(QStringLiteral("Resposta da biblioteca nativa não é um objeto JSON"));
  }
  return std::move(*value);
}

// The UTF-8 copies handed to the library. Each lives until the call returns and is released by
// the allocator that made it (QByteArray's), never by brindamel_free_string.
class NativeArguments {
public:
  // False when an argument holds U+0000: as a C string it would silently lose its tail.
  bool add(const QString& text) {
    if (text.contains(QChar(u'\0'))) return false;
    _buffers.push_back(text.toUtf8());
    return true;
  }
  const char* operator[](size_t index) const { return _buffers[index].constData(); }

private:
  std::vector<QByteArray> _buffers;
};

}  // namespace

struct BrindamelFFI::Functions {
  decltype(&brindamel_generate_identity) generateIdentity = nullptr;
  decltype(&brindamel_encrypt) encrypt = nullptr;
  decltype(&brindamel_decrypt) decrypt = nullptr;
  decltype(&brindamel_vault_lock) vaultLock = nullptr;
  decltype(&brindamel_vault_unlock) vaultUnlock = nullptr;
  decltype(&brindamel_compute_safety_numbers) safetyNums = nullptr;
  decltype(&brindamel_seed_to_mnemonic) seedToMnemonic = nullptr;
  decltype(&brindamel_mnemonic_to_seed) mnemonicToSeed = nullptr;
  decltype(&brindamel_import_identity) importIdentity = nullptr;
  decltype(&brindamel_free_string) freeString = nullptr;
  decltype(&brindamel_encrypt_symmetric) encryptSymmetric = nullptr;
  decltype(&brindamel_decrypt_symmetric) decryptSymmetric = nullptr;
  decltype(&brindamel_sign_message) signMessage = nullptr;
  decltype(&brindamel_verify_signature) verifySignature = nullptr;
  decltype(&brindamel_generate_x25519_keypair) generateX25519Keypair = nullptr;
  decltype(&brindamel_backup_key) backupKey = nullptr;
  decltype(&brindamel_ptt_group_channel_key) pttGroupChannelKey = nullptr;
  decltype(&brindamel_ptt_derive_channel) pttDeriveChannel = nullptr;
  decltype(&brindamel_x3dh_initiate) x3dhInitiate = nullptr;
  decltype(&brindamel_x3dh_respond) x3dhRespond = nullptr;
  decltype(&brindamel_ratchet_init_alice) ratchetInitAlice = nullptr;
  decltype(&brindamel_ratchet_init_bob) ratchetInitBob = nullptr;
  decltype(&brindamel_ratchet_encrypt) ratchetEncrypt = nullptr;
  decltype(&brindamel_ratchet_decrypt) ratchetDecrypt = nullptr;

  // Copies a result text and gives it back to the library exactly once, also when the copy fails.
  template <typename T>
  std::optional<T> take(char* result, const std::function<T(const QString&)>& decode) const {
    if (result == nullptr) return std::nullopt;
    struct Release {
      decltype(&brindamel_free_string) freeString;
      char* text;
      ~Release() { freeString(text); }
    } release{freeString, result};
    return decode(strictUtf8(result));
  }
  std::optional<QString> takeText(char* result) const {
    return take<QString>(result, [](const QString& text) { return text; });
  }
  // The result's bytes as they are, checked for UTF-8 without decoding them.
  std::optional<QByteArray> takeBytes(char* result) const {
    if (result == nullptr) return std::nullopt;
    struct Release {
      decltype(&brindamel_free_string) freeString;
      char* text;
      ~Release() { freeString(text); }
    } release{freeString, result};
    QByteArray bytes(result);
    if (!QByteArrayView(bytes).isValidUtf8()) {
      throw InvalidArgumentError(QStringLiteral("Resposta da biblioteca nativa não é UTF-8 válido"));
    }
    return bytes;
  }
  std::optional<Json> takeObject(char* result) const {
    return take<Json>(result, jsonObjectFrom);
  }
};

BrindamelFFI::BrindamelFFI(QString libraryPath)
    : _libraryPath(std::move(libraryPath)), _fn(std::make_unique<Functions>()) {
  try {
    _loadLibrary();
    _initFunctions();
    _isAvailable = true;
  } catch (const BrindamelError& error) {
    _loadError = error.message();
    qDebug().noquote() << "[BrindamelFFI] ERRO: biblioteca nativa indisponível (" + error.message() +
                              "). Operações criptográficas bloqueadas.";
  }
}

// The library stays open until the process ends: nothing unloads it.
BrindamelFFI::~BrindamelFFI() = default;

BrindamelFFI& BrindamelFFI::instance() {
  static BrindamelFFI bridge(QDir(ownModuleDirectory()).filePath(QString::fromLatin1(kLibraryFileName)));
  return bridge;
}

std::unique_ptr<BrindamelFFI> BrindamelFFI::openWorkerBridge() {
  return std::unique_ptr<BrindamelFFI>(new BrindamelFFI(instance().libraryPath()));
}

std::unique_ptr<BrindamelFFI> BrindamelFFI::openForTesting(const QString& libraryPath) {
  return std::unique_ptr<BrindamelFFI>(new BrindamelFFI(libraryPath));
}

void BrindamelFFI::_loadLibrary() {
  if (_libraryPath.isEmpty() || !QFileInfo(_libraryPath).isAbsolute()) {
    throw WrongStateError(QStringLiteral("diretório do módulo não encontrado"));
  }
#ifdef _WIN32
  // A full path, and dependencies only from the library's own folder and System32.
  _lib = LoadLibraryExW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(_libraryPath).utf16()),
                        nullptr,
                        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (_lib == nullptr) {
    throw WrongStateError(QStringLiteral("não foi possível abrir %1 (erro %2)")
                              .arg(_libraryPath)
                              .arg(GetLastError()));
  }
#else
  _lib = dlopen(QFile::encodeName(_libraryPath).constData(), RTLD_NOW | RTLD_LOCAL);
  if (_lib == nullptr) {
    const char* reason = dlerror();
    throw WrongStateError(QStringLiteral("não foi possível abrir %1 (%2)")
                              .arg(_libraryPath, QString::fromLocal8Bit(reason ? reason : "")));
  }
#endif
}

void BrindamelFFI::_initFunctions() {
  const auto lookUp = [this](const char* name) -> void* {
#ifdef _WIN32
    void* symbol = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(_lib), name));
#else
    void* symbol = dlsym(_lib, name);
#endif
    if (symbol == nullptr) {
      throw WrongStateError(QStringLiteral("função ausente na biblioteca nativa: ") +
                            QString::fromLatin1(name));
    }
    return symbol;
  };
  const auto bind = [&](auto& field, const char* name) {
    field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(lookUp(name));
  };
  Functions& f = *_fn;
  bind(f.generateIdentity, "brindamel_generate_identity");
  bind(f.encrypt, "brindamel_encrypt");
  bind(f.decrypt, "brindamel_decrypt");
  bind(f.vaultLock, "brindamel_vault_lock");
  bind(f.vaultUnlock, "brindamel_vault_unlock");
  bind(f.safetyNums, "brindamel_compute_safety_numbers");
  bind(f.seedToMnemonic, "brindamel_seed_to_mnemonic");
  bind(f.mnemonicToSeed, "brindamel_mnemonic_to_seed");
  bind(f.importIdentity, "brindamel_import_identity");
  bind(f.freeString, "brindamel_free_string");
  bind(f.encryptSymmetric, "brindamel_encrypt_symmetric");
  bind(f.decryptSymmetric, "brindamel_decrypt_symmetric");
  bind(f.signMessage, "brindamel_sign_message");
  bind(f.verifySignature, "brindamel_verify_signature");
  bind(f.generateX25519Keypair, "brindamel_generate_x25519_keypair");
  bind(f.backupKey, "brindamel_backup_key");
  bind(f.pttGroupChannelKey, "brindamel_ptt_group_channel_key");
  bind(f.pttDeriveChannel, "brindamel_ptt_derive_channel");
  // The frame functions are not called from here, but a library without them is not a
  // complete build of the core and is refused.
  lookUp("brindamel_ptt_seal_frame");
  lookUp("brindamel_ptt_open_frame");
  bind(f.x3dhInitiate, "brindamel_x3dh_initiate");
  bind(f.x3dhRespond, "brindamel_x3dh_respond");
  bind(f.ratchetInitAlice, "brindamel_ratchet_init_alice");
  bind(f.ratchetInitBob, "brindamel_ratchet_init_bob");
  bind(f.ratchetEncrypt, "brindamel_ratchet_encrypt");
  bind(f.ratchetDecrypt, "brindamel_ratchet_decrypt");
}

void BrindamelFFI::_requireLib() const {
  if (!_isAvailable) throw WrongStateError(unavailableText(_loadError.value_or(QString())));
}

// --- Identities and signatures ---

BrindamelIdentityData BrindamelIdentityData::fromJson(const Json& object) {
  const auto field = [&](std::string_view key) {
    const Json* value = jsonMember(object, key);
    auto text = value ? jsonText(*value) : std::nullopt;
    if (!text) {
      throw InvalidArgumentError(QStringLiteral("Identidade sem o campo ") +
                                 QString::fromLatin1(key.data(), qsizetype(key.size())));
    }
    return std::move(*text);
  };
  return {field("public_id"), field("x25519_public_hex"), field("secret_seed_hex"),
          field("x25519_secret_hex")};
}

BrindamelIdentityData BrindamelFFI::generateIdentity() {
  _requireLib();
  auto object = _fn->takeObject(_fn->generateIdentity());
  if (!object) throw WrongStateError(QStringLiteral("Falha ao gerar identidade"));
  return BrindamelIdentityData::fromJson(*object);
}

std::optional<BrindamelIdentityData> BrindamelFFI::importIdentity(const QString& seedHex) {
  _requireLib();
  NativeArguments args;
  if (!args.add(seedHex)) return std::nullopt;
  auto object = _fn->takeObject(_fn->importIdentity(args[0]));
  if (!object) return std::nullopt;
  return BrindamelIdentityData::fromJson(*object);
}

Json BrindamelFFI::generateX25519Keypair() {
  _requireLib();
  auto object = _fn->takeObject(_fn->generateX25519Keypair());
  if (!object) throw WrongStateError(QStringLiteral("Falha ao gerar par X25519"));
  return std::move(*object);
}

std::optional<QString> BrindamelFFI::signMessage(const QString& seedHex, const QString& message) {
  _requireLib();
  NativeArguments args;
  if (!args.add(seedHex) || !args.add(message)) return std::nullopt;
  return _fn->takeText(_fn->signMessage(args[0], args[1]));
}

bool BrindamelFFI::verifySignature(const QString& publicIdHex, const QString& message,
                                   const QString& signatureHex) {
  _requireLib();
  NativeArguments args;
  if (!args.add(publicIdHex) || !args.add(message) || !args.add(signatureHex)) return false;
  return _fn->verifySignature(args[0], args[1], args[2]);
}

// --- Sealed payloads and symmetric envelopes ---

std::optional<QString> BrindamelFFI::encrypt(const QString& recipientX25519PublicHex,
                                             const QString& plaintext) {
  _requireLib();
  NativeArguments args;
  if (!args.add(recipientX25519PublicHex) || !args.add(plaintext)) return std::nullopt;
  return _fn->takeText(_fn->encrypt(args[0], args[1]));
}

std::optional<QString> BrindamelFFI::decrypt(const QString& ownX25519SecretHex,
                                             const QString& envelope) {
  _requireLib();
  NativeArguments args;
  if (!args.add(ownX25519SecretHex) || !args.add(envelope)) return std::nullopt;
  return _fn->takeText(_fn->decrypt(args[0], args[1]));
}

std::optional<QString> BrindamelFFI::encryptSymmetric(const QString& keyHex,
                                                      const QString& plaintext) {
  _requireLib();
  NativeArguments args;
  if (!args.add(keyHex) || !args.add(plaintext)) return std::nullopt;
  return _fn->takeText(_fn->encryptSymmetric(args[0], args[1]));
}

std::optional<QString> BrindamelFFI::decryptSymmetric(const QString& keyHex,
                                                      const QString& envelope) {
  _requireLib();
  NativeArguments args;
  if (!args.add(keyHex) || !args.add(envelope)) return std::nullopt;
  return _fn->takeText(_fn->decryptSymmetric(args[0], args[1]));
}

std::optional<QByteArray> BrindamelFFI::encryptSymmetricUtf8(const QString& keyHex,
                                                            const QByteArray& plaintext) {
  _requireLib();
  NativeArguments args;
  if (!args.add(keyHex) || plaintext.contains('\0')) return std::nullopt;
  return _fn->takeBytes(_fn->encryptSymmetric(args[0], plaintext.constData()));
}

std::optional<QByteArray> BrindamelFFI::decryptSymmetricUtf8(const QString& keyHex,
                                                            const QByteArray& envelope) {
  _requireLib();
  NativeArguments args;
  if (!args.add(keyHex) || envelope.contains('\0')) return std::nullopt;
  return _fn->takeBytes(_fn->decryptSymmetric(args[0], envelope.constData()));
}

// --- Passphrase vault ---

std::optional<QString> BrindamelFFI::lockVault(const QString& secretHex, const QString& pin) {
  _requireLib();
  NativeArguments args;
  if (!args.add(secretHex) || !args.add(pin)) return std::nullopt;
  return _fn->takeText(_fn->vaultLock(args[0], args[1]));
}

std::optional<QString> BrindamelFFI::unlockVault(const QString& vaultJson, const QString& pin) {
  _requireLib();
  NativeArguments args;
  if (!args.add(vaultJson) || !args.add(pin)) return std::nullopt;
  return _fn->takeText(_fn->vaultUnlock(args[0], args[1]));
}

namespace {

// Runs one vault call on a worker. The worker reaches the bridge through instance(), never
// through the object that started it.
QCoro::Task<std::optional<QString>> onVaultWorker(
    std::function<std::optional<QString>(BrindamelFFI&)> call) {
  return runOnWorker([call = std::move(call)]() { return call(BrindamelFFI::instance()); });
}

}  // namespace

QCoro::Task<std::optional<QString>> BrindamelFFI::unlockVaultAsync(QString vaultJson, QString pin) {
  return onVaultWorker([vaultJson, pin](BrindamelFFI& bridge) { return bridge.unlockVault(vaultJson, pin); });
}

QCoro::Task<std::optional<QString>> BrindamelFFI::lockVaultAsync(QString secretHex, QString pin) {
  return onVaultWorker([secretHex, pin](BrindamelFFI& bridge) { return bridge.lockVault(secretHex, pin); });
}

// --- Recovery phrase, backup key and safety numbers ---

std::optional<QString> BrindamelFFI::backupKey(const QString& accountSeedHex) {
  _requireLib();
  NativeArguments args;
  if (!args.add(accountSeedHex)) return std::nullopt;
  return _fn->takeText(_fn->backupKey(args[0]));
}

QString BrindamelFFI::seedToMnemonic(const QString& seedHex) {
  _requireLib();
  NativeArguments args;
  std::optional<QString> phrase;
  if (args.add(seedHex)) phrase = _fn->takeText(_fn->seedToMnemonic(args[0]));
  if (!phrase) throw WrongStateError(QStringLiteral("Falha ao gerar a frase de recuperação"));
  return std::move(*phrase);
}

std::optional<QString> BrindamelFFI::mnemonicToSeed(const QString& mnemonic) {
  _requireLib();
  NativeArguments args;
  if (!args.add(mnemonic)) return std::nullopt;
  return _fn->takeText(_fn->mnemonicToSeed(args[0]));
}

QString BrindamelFFI::computeSafetyNumbers(const QString& keyAHex, const QString& keyBHex) {
  _requireLib();
  NativeArguments args;
  std::optional<QString> numbers;
  if (args.add(keyAHex) && args.add(keyBHex)) {
    numbers = _fn->takeText(_fn->safetyNums(args[0], args[1]));
  }
  if (!numbers) throw WrongStateError(QStringLiteral("Falha ao calcular os números de segurança"));
  return std::move(*numbers);
}

// --- Push-to-talk channel keys ---

std::optional<Json> BrindamelFFI::pttDeriveChannel(const QString& channelSecretHex) {
  _requireLib();
  NativeArguments args;
  if (!args.add(channelSecretHex)) return std::nullopt;
  return _fn->takeObject(_fn->pttDeriveChannel(args[0]));
}

std::optional<QString> BrindamelFFI::pttGroupChannelKey(const QString& groupSecretHex,
                                                        const QString& roomLabel, quint32 epoch) {
  _requireLib();
  NativeArguments args;
  if (!args.add(groupSecretHex) || !args.add(roomLabel)) return std::nullopt;
  return _fn->takeText(_fn->pttGroupChannelKey(args[0], args[1], epoch));
}

// --- X3DH and the Double Ratchet ---

std::optional<Json> BrindamelFFI::x3dhInitiate(const QString& ownX25519SecretHex,
                                               const QString& peerX25519PublicHex,
                                               const QString& peerSignedPrekeyPublicHex) {
  _requireLib();
  NativeArguments args;
  if (!args.add(ownX25519SecretHex) || !args.add(peerX25519PublicHex) ||
      !args.add(peerSignedPrekeyPublicHex)) {
    return std::nullopt;
  }
  return _fn->takeObject(_fn->x3dhInitiate(args[0], args[1], args[2]));
}

std::optional<QString> BrindamelFFI::x3dhRespond(const QString& ownX25519SecretHex,
                                                 const QString& ownSignedPrekeySecretHex,
                                                 const QString& peerX25519PublicHex,
                                                 const QString& peerEphemeralPublicHex) {
  _requireLib();
  NativeArguments args;
  if (!args.add(ownX25519SecretHex) || !args.add(ownSignedPrekeySecretHex) ||
      !args.add(peerX25519PublicHex) || !args.add(peerEphemeralPublicHex)) {
    return std::nullopt;
  }
  return _fn->takeText(_fn->x3dhRespond(args[0], args[1], args[2], args[3]));
}

std::optional<QString> BrindamelFFI::ratchetInitAlice(const QString& sharedHex,
                                                      const QString& peerRatchetPublicHex) {
  _requireLib();
  NativeArguments args;
  if (!args.add(sharedHex) || !args.add(peerRatchetPublicHex)) return std::nullopt;
  return _fn->takeText(_fn->ratchetInitAlice(args[0], args[1]));
}

std::optional<QString> BrindamelFFI::ratchetInitBob(const QString& sharedHex,
                                                    const QString& ownRatchetSecretHex) {
  _requireLib();
  NativeArguments args;
  if (!args.add(sharedHex) || !args.add(ownRatchetSecretHex)) return std::nullopt;
  return _fn->takeText(_fn->ratchetInitBob(args[0], args[1]));
}

std::optional<Json> BrindamelFFI::ratchetEncrypt(const QString& stateJson,
                                                 const QString& plaintext) {
  _requireLib();
  NativeArguments args;
  if (!args.add(stateJson) || !args.add(plaintext)) return std::nullopt;
  return _fn->takeObject(_fn->ratchetEncrypt(args[0], args[1]));
}

std::optional<Json> BrindamelFFI::ratchetDecrypt(const QString& stateJson,
                                                 const QString& messageJsonLiteral) {
  _requireLib();
  NativeArguments args;
  if (!args.add(stateJson) || !args.add(messageJsonLiteral)) return std::nullopt;
  return _fn->takeObject(_fn->ratchetDecrypt(args[0], args[1]));
}

}  // namespace brindamel
