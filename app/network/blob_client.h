// BlobClient: large attachments stored on a relay as encrypted blobs.
//
// The file is cut into parts of 1 MiB. Each part ("<index>:<base64 of the slice>") is encrypted on
// its own under a fresh random key, so a part decrypts only at its own position, and the relay
// never sees plaintext. Parts are sent and fetched one at a time; encryption and decryption run
// on a background worker with its own native bridge.
//
// Usage:
//   BlobRef ref = co_await BlobClient::instance().upload(firstRelay, bytes, onProgress);
//   QByteArray file = co_await BlobClient::instance().download(ref, onProgress);
#pragma once

#include "core/brindamel_ffi.h"
#include "network/blob_ref.h"
#include "network/relay_http.h"
#include "protocol/relay_ref.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace brindamel {

class BlobClient {
public:
  using Progress = std::function<void(double fraction)>;
  using Sleep = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

  static constexpr qint64 kPartBytes = BlobRef::kPartBytes;
  static constexpr int kMaxParts = BlobRef::kMaxParts;
  // The body of a full part: the index ("63:" at most), the base64 of 1 MiB, the 12-byte nonce
  // and the 16-byte tag. No honest part is longer.
  static constexpr qint64 kMaxPartBodyBytes = 1398135;

  // The process-wide client, made on first use.
  static BlobClient& instance();

  // `sleep` waits between attempts; tests pass one that returns at once.
  explicit BlobClient(Sleep sleep = {});

  // Encrypts and uploads `bytes` to `relay` (with its deposit token when it has one). Raises
  // BlobUnavailable when the relay does not take a part, WrongStateError when encryption fails.
  QCoro::Task<BlobRef> upload(RelayRef relay, QByteArray bytes, Progress onProgress = {});

  // Downloads, decrypts and checks the file of `ref`, reading no more than its "s" bytes. Raises
  // WrongStateError with a message for the user: gone from the relay, no connection, corrupted
  // or tampered (also for sizes that do not agree), or not matching "p" and "h".
  QCoro::Task<QByteArray> download(BlobRef ref, Progress onProgress = {});

  // The part bodies of `bytes` under `keyHex`: nonce, ciphertext and tag of each part. Raises
  // WrongStateError "Falha ao cifrar o arquivo".
  static QList<QByteArray> encryptParts(BrindamelFFI& ffi, const QString& keyHex,
                                        const QByteArray& bytes);
  // The file of `parts`, or nullopt when any part does not decrypt to its own position.
  static std::optional<QByteArray> decryptParts(BrindamelFFI& ffi, const QString& keyHex,
                                                const QList<QByteArray>& parts);

private:
  static QString _randomHex();
  static QString _base(const QString& address);

  RelayHttp _http;
  Sleep _sleep;
};

}  // namespace brindamel
