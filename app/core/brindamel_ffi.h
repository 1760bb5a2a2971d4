// BrindamelFFI: the application's only road to the native cryptography library brindamel_core.
//
// The library is opened at run time from the directory of the module that holds this code (the
// `app` module in production, the test program in tests), never through the system's library
// search path, so a copy planted elsewhere is never picked up. Every text crosses as a fresh
// UTF-8 copy; every result text goes back to brindamel_free_string exactly once, also when the
// copy or its decoding fails.
//
// Usage:
//   BrindamelFFI& ffi = BrindamelFFI::instance();
//   if (!ffi.isAvailable()) showFatalScreen(*ffi.loadError());
//   const std::optional<QString> signature = ffi.signMessage(seedHex, text);
//
// Failure rules shared by the methods:
//  - On an unavailable bridge every method raises WrongStateError
//    "Biblioteca criptográfica nativa indisponível: " + loadError(), before touching native memory.
//  - A NULL answer of the library gives std::nullopt, except where a method says otherwise.
//  - A result that is not valid UTF-8, or not a JSON object where one is expected, raises
//    InvalidArgumentError after the result has been released.
//  - An argument holding U+0000 cannot cross a C string without being cut short; the method then
//    answers as if the library had refused it (nullopt, false, or the method's NULL rule).
#pragma once

#include "core/errors.h"
#include "core/strict_json.h"

#include <QString>
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace brindamel {

// An identity as the library returns it: four lowercase hex texts of 64 characters.
struct BrindamelIdentityData {
  QString publicId;         // "public_id": the Ed25519 public key (account key or device id)
  QString x25519PublicHex;  // "x25519_public_hex"
  QString secretSeedHex;    // "secret_seed_hex": the 32-byte Ed25519 seed
  QString x25519SecretHex;  // "x25519_secret_hex"

  // Reads exactly the four keys; a missing or non-text one raises InvalidArgumentError.
  static BrindamelIdentityData fromJson(const Json& object);
};

class BrindamelFFI {
public:
  // The process-wide bridge, built on first use and the same object afterwards, whether or not
  // the load succeeded. Safe to call from any thread, background workers included: after
  // construction the bridge holds no changing state and the library keeps none.
  static BrindamelFFI& instance();

  // A bridge of its own for a background worker, over the same library file as instance().
  static std::unique_ptr<BrindamelFFI> openWorkerBridge();

  // A bridge over the library at `libraryPath`; for tests that load a stand-in library.
  static std::unique_ptr<BrindamelFFI> openForTesting(const QString& libraryPath);

  ~BrindamelFFI();
  BrindamelFFI(const BrindamelFFI&) = delete;
  BrindamelFFI& operator=(const BrindamelFFI&) = delete;

  // True once the library was opened and all 26 functions were found; never changes afterwards.
  bool isAvailable() const { return _isAvailable; }
  // Why the load failed; nullopt while nothing failed.
  const std::optional<QString>& loadError() const { return _loadError; }
  // The full path the bridge opened (or tried to open).
  const QString& libraryPath() const { return _libraryPath; }

  // --- Identities and signatures ---
  // A new random identity. A NULL answer raises WrongStateError "Falha ao gerar identidade".
  BrindamelIdentityData generateIdentity();
  std::optional<BrindamelIdentityData> importIdentity(const QString& seedHex);
  // {"secret_hex", "public_hex"}; a NULL answer raises WrongStateError "Falha ao gerar par X25519".
  Json generateX25519Keypair();
  std::optional<QString> signMessage(const QString& seedHex, const QString& message);
  // False for a malformed key or signature as well as for a wrong one; never raises for those.
  bool verifySignature(const QString& publicIdHex, const QString& message,
                       const QString& signatureHex);

  // --- Sealed payloads and symmetric envelopes ("c1." texts) ---
  std::optional<QString> encrypt(const QString& recipientX25519PublicHex, const QString& plaintext);
  std::optional<QString> decrypt(const QString& ownX25519SecretHex, const QString& envelope);
  std::optional<QString> encryptSymmetric(const QString& keyHex, const QString& plaintext);
  // Also reads the legacy {"nonce","ciphertext"} record.
  std::optional<QString> decryptSymmetric(const QString& keyHex, const QString& envelope);
  // The same two over UTF-8 bytes, for large values: no UTF-16 copy is made on either side.
  // The envelope comes back as its ASCII bytes; the plaintext as strict UTF-8 bytes (a result
  // that is not raises InvalidArgumentError). A plaintext holding a NUL byte gives nullopt.
  std::optional<QByteArray> encryptSymmetricUtf8(const QString& keyHex, const QByteArray& plaintext);
  std::optional<QByteArray> decryptSymmetricUtf8(const QString& keyHex, const QByteArray& envelope);

  // --- Passphrase vault ---
  std::optional<QString> lockVault(const QString& secretHex, const QString& pin);
  // lockVault on a background worker, with the same error rule as unlockVaultAsync.
  QCoro::Task<std::optional<QString>> lockVaultAsync(QString secretHex, QString pin);
  std::optional<QString> unlockVault(const QString& vaultJson, const QString& pin);
  // unlockVault on a background worker (Argon2id with 64 MiB takes long). An error inside the
  // worker, an unavailable bridge included, becomes the error of the task.
  QCoro::Task<std::optional<QString>> unlockVaultAsync(QString vaultJson, QString pin);

  // --- Recovery phrase, backup key and safety numbers ---
  std::optional<QString> backupKey(const QString& accountSeedHex);
  // A NULL answer raises WrongStateError "Falha ao gerar a frase de recuperação": an empty
  // phrase must never reach the screen.
  QString seedToMnemonic(const QString& seedHex);
  std::optional<QString> mnemonicToSeed(const QString& mnemonic);
  // A NULL answer raises WrongStateError "Falha ao calcular os números de segurança": two
  // empty texts would otherwise compare equal and look verified.
  QString computeSafetyNumbers(const QString& keyAHex, const QString& keyBHex);

  // --- Push-to-talk channel keys ---
  // {"room_id", "audio_key"}.
  std::optional<Json> pttDeriveChannel(const QString& channelSecretHex);
  std::optional<QString> pttGroupChannelKey(const QString& groupSecretHex, const QString& roomLabel,
                                            quint32 epoch);

  // --- X3DH and the Double Ratchet ---
  // {"ek_pub_hex", "shared_hex"}.
  std::optional<Json> x3dhInitiate(const QString& ownX25519SecretHex,
                                   const QString& peerX25519PublicHex,
                                   const QString& peerSignedPrekeyPublicHex);
  std::optional<QString> x3dhRespond(const QString& ownX25519SecretHex,
                                     const QString& ownSignedPrekeySecretHex,
                                     const QString& peerX25519PublicHex,
                                     const QString& peerEphemeralPublicHex);
  std::optional<QString> ratchetInitAlice(const QString& sharedHex,
                                          const QString& peerRatchetPublicHex);
  std::optional<QString> ratchetInitBob(const QString& sharedHex,
                                        const QString& ownRatchetSecretHex);
  // {"updated_session", "message"}.
  std::optional<Json> ratchetEncrypt(const QString& stateJson, const QString& plaintext);
  // {"updated_session", "plaintext"}. `messageJsonLiteral` is the "c1." message written as a
  // JSON string literal, quotes included.
  std::optional<Json> ratchetDecrypt(const QString& stateJson, const QString& messageJsonLiteral);

private:
  struct Functions;

  explicit BrindamelFFI(QString libraryPath);
  void _loadLibrary();
  void _initFunctions();
  void _requireLib() const;

  void* _lib = nullptr;
  bool _isAvailable = false;
  std::optional<QString> _loadError;
  QString _libraryPath;
  std::unique_ptr<Functions> _fn;
};

}  // namespace brindamel
