/*
 * Stores a file on a relay as separately sealed parts and fetches it back. An upload draws a fresh
 * key and blob id, seals the parts on a worker, then sends them in order. The reference it returns
 * is what a download needs to recompute each part's size, fetch the parts, open them and compare
 * the result with the declared length and hash. Failures reach the caller as exceptions, and a
 * progress callback may be left empty.
 */
#include "network/blob_client.h"
#include "utils/worker_task.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QRandomGenerator>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

#include <exception>
#include <memory>

namespace brindamel {

namespace {

using namespace std::chrono_literals;

// Applies to each attempt on each part, not to the whole transfer.
constexpr auto kPartTimeout = 60s;
constexpr int kAttempts = 3;

QString sha256Hex(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The attempt number counts from 0, so the first failure waits 1000 << 0 = 1000 ms and the second
// 1000 << 1 = 2000 ms.
std::chrono::milliseconds waitAfterFailure(int failedAttempt) {
  return std::chrono::milliseconds(1000 << failedAttempt);  // 1, 2, 4 s
}

// Callers name every task before awaiting it: GCC 12 may destroy a temporary argument inside a
// co_await expression twice.
//
// Runs `work` on a background worker with a bridge of its own over the same library file.
template <typename T, typename Work>
QCoro::Task<T> onWorker(Work work) {
  // The closure holds its own copy of `work`, which therefore has to own what it uses: both
  // callers capture the key and the data by value. The bridge is opened inside the closure, so it
  // is created, used and destroyed by the same job.
  return runOnWorker([work]() -> T {
    const std::unique_ptr<BrindamelFFI> ffi = BrindamelFFI::openWorkerBridge();
    if (!ffi->isAvailable()) {
      throw WrongStateError(QStringLiteral("Biblioteca criptográfica nativa indisponível: ") +
                            ffi->loadError().value_or(QString()));
    }
    return work(*ffi);
  });
}

}  // namespace

BlobClient& BlobClient::instance() {
  // Never destroyed: its HTTP client must not outlive the application object at exit.
  static BlobClient* client = new BlobClient;
  return *client;
}

// An empty `sleep` selects a QCoro timer, which suspends the coroutine without blocking the event
// loop. The lambda captures nothing and takes the wait by value, so the suspended coroutine
// depends on no outside object.
BlobClient::BlobClient(Sleep sleep)
    : _sleep(sleep ? std::move(sleep) : [](std::chrono::milliseconds wait) -> QCoro::Task<void> {
        co_await QCoro::sleepFor(wait);
      }) {}

QString BlobClient::_randomHex() {
  // 32 bytes are filled as 8 words of 4 bytes from the system generator and become 64 lower-case
  // hex digits, the form BlobRef::fromJson asks of ids and keys.
  QByteArray bytes(32, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                        bytes.size() / qsizetype(sizeof(quint32)));
  return QString::fromLatin1(bytes.toHex());
}

QString BlobClient::_base(const QString& address) {
  // Drops one trailing slash, since the callers append a path that starts with one.
  return address.endsWith(QLatin1Char('/')) ? address.chopped(1) : address;
}

QList<QByteArray> BlobClient::encryptParts(BrindamelFFI& ffi, const QString& keyHex,
                                           const QByteArray& bytes) {
  QList<QByteArray> parts;
  // Rounds up, with at least one part: 1048577 bytes give 2 parts, the second holding 1 byte, and
  // an empty file gives 1 part whose plaintext is "0:". BlobRef::partsFor must keep the same
  // arithmetic, or downloads would refuse the reference.
  const qint64 count = std::max<qint64>(1, (bytes.size() + kPartBytes - 1) / kPartBytes);
  for (qint64 index = 0; index < count; ++index) {
    const QByteArray slice = bytes.mid(index * kPartBytes, kPartBytes);
    const QString plaintext = QString::number(index) + QLatin1Char(':') +
                              QString::fromLatin1(slice.toBase64());
    const std::optional<QString> sealed = ffi.encryptSymmetric(keyHex, plaintext);
    if (!sealed || !sealed->startsWith(QLatin1String("c1."))) {
      throw WrongStateError(QStringLiteral("Falha ao cifrar o arquivo"));
    }
    // The part travels as raw bytes: the "c1." marker is cut off and the base64 decoded.
    // decryptParts puts both back.
    parts.append(QByteArray::fromBase64(sealed->mid(3).toLatin1()));
  }
  return parts;
}

std::optional<QByteArray> BlobClient::decryptParts(BrindamelFFI& ffi, const QString& keyHex,
                                                   const QList<QByteArray>& parts) {
  QByteArray file;
  for (qsizetype index = 0; index < parts.size(); ++index) {
    const QString sealed =
        QStringLiteral("c1.") +
        QString::fromLatin1(parts[index].toBase64(QByteArray::OmitTrailingEquals));
    const std::optional<QString> text = ffi.decryptSymmetric(keyHex, sealed);
    // The colon belongs to the comparison: without it, the text of part 11 would also pass as part
    // 1.
    const QString prefix = QString::number(index) + QLatin1Char(':');
    if (!text || !text->startsWith(prefix)) return std::nullopt;
    // Strict decoding makes a malformed character fail the whole file instead of being skipped.
    const auto decoded = QByteArray::fromBase64Encoding(text->mid(prefix.size()).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    file.append(*decoded);
  }
  return file;
}

QCoro::Task<BlobRef> BlobClient::upload(RelayRef relay, QByteArray bytes, Progress onProgress) {
  // The key leaves this method only in the returned reference, while the id is sent to the relay
  // in every URL. They must stay independent random values.
  const QString key = _randomHex();
  const QString hash = sha256Hex(bytes);
  const QString id = _randomHex();

  const auto encrypt = [key, bytes](BrindamelFFI& ffi) { return encryptParts(ffi, key, bytes); };
  QCoro::Task<QList<QByteArray>> encrypting = onWorker<QList<QByteArray>>(encrypt);
  const QList<QByteArray> parts = co_await encrypting;
  // The total has to be known before the first request, because each one declares it along with
  // the number of parts.
  qint64 size = 0;
  for (const QByteArray& part : parts) size += part.size();

  const QString base = _base(relay.u());
  for (qsizetype index = 0; index < parts.size(); ++index) {
    std::optional<int> status;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      // Built anew for each attempt, since sending consumes the request. The URL stays the same,
      // so a retry addresses the same part.
      HttpRequest request;
      request.method = HttpMethod::put;
      request.url = QUrl(base + QStringLiteral("/v2/blob/") + id + QLatin1Char('/') +
                         QString::number(index) + QStringLiteral("?n=") +
                         QString::number(parts.size()) + QStringLiteral("&size=") +
                         QString::number(size));
      request.addHeader("Content-Type", "application/octet-stream");
      if (relay.t() && !relay.t()->isEmpty()) {
        request.addHeader("X-Brindamel-Token", relay.t()->toUtf8());
      }
      request.body = parts[index];
      request.timeout = kPartTimeout;
      QCoro::Task<HttpResponse> sending = _http.send(std::move(request));
      const HttpResponse response = co_await sending;
      status = response.status;
      // Any answer below 500 is final, and so is 507, a full relay. Other 5xx answers and a
      // missing status, meaning no answer, are tried again.
      if (status && (*status < 500 || *status == 507)) break;
      QCoro::Task<void> waiting = _sleep(waitAfterFailure(attempt));
      co_await waiting;
    }
    if (status == 507) {
      throw BlobUnavailable(QStringLiteral("O espaço para arquivos grandes do relay está cheio agora"));
    }
    if (status == 429) {
      throw BlobUnavailable(QStringLiteral("Limite diário de arquivos grandes atingido"));
    }
    // An empty status also differs from 200, so a lost connection ends here too.
    if (status != 200) {
      const QString what = status ? QString::number(*status) : QStringLiteral("sem conexão");
      throw BlobUnavailable(QStringLiteral("O relay não aceitou o arquivo (") + what +
                            QLatin1Char(')'));
    }
    if (onProgress) onProgress(double(index + 1) / double(parts.size()));
  }

  // The initialisers follow the field order u, i, n, s, p, k, h. Swapping the two sizes, or the
  // key and the hash, would still compile.
  co_return BlobRef{relay.u(), id, int(parts.size()), size, qint64(bytes.size()), key, hash};
}

QCoro::Task<QByteArray> BlobClient::download(BlobRef ref, Progress onProgress) {
  const QString tampered = QStringLiteral("Arquivo corrompido ou adulterado");
  // References come from peers. Their sizes must agree with the file size they declare, and
  // then each part is read up to exactly its own size and no further: at most "s" bytes in all.
  if (!ref.sizesAgree()) throw WrongStateError(tampered);

  const QString base = _base(ref.u);
  QList<QByteArray> parts;
  for (int index = 0; index < ref.n; ++index) {
    const qint64 expected = ref.partBodyBytes(index);
    std::optional<int> status;
    QByteArray body;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      HttpRequest request;
      request.url = QUrl(base + QStringLiteral("/v2/blob/") + ref.i + QLatin1Char('/') +
                         QString::number(index));
      request.timeout = kPartTimeout;
      request.maxBodyBytes = expected;
      QCoro::Task<HttpResponse> sending = _http.send(std::move(request));
      HttpResponse response = co_await sending;
      // Thrown at once, without a retry: a body longer than the computed size cannot belong to
      // this reference.
      if (response.tooLarge) throw WrongStateError(tampered);
      status = response.status;
      // Only 200 and 404 settle the part. Unlike in upload, any other status is retried, including
      // the remaining 4xx answers.
      if (status == 200 || status == 404) {
        body = std::move(response.body);
        break;
      }
      QCoro::Task<void> waiting = _sleep(waitAfterFailure(attempt));
      co_await waiting;
    }
    if (status == 404) {
      throw WrongStateError(QStringLiteral("O arquivo não está mais no relay (prazo de 7 dias)"));
    }
    if (status != 200) throw WrongStateError(QStringLiteral("Sem conexão"));
    // The request's limit only catches bodies that are too long; this catches short ones before
    // any decryption.
    if (body.size() != expected) throw WrongStateError(tampered);
    parts.append(std::move(body));
    // Fetching counts for 95 percent, so with 2 parts the steps are 0.475 and 0.95. The value 1.0
    // is kept until the file has been decrypted and checked.
    if (onProgress) onProgress(0.95 * double(index + 1) / double(ref.n));
  }

  const QString key = ref.k;
  const auto decrypt = [key, parts](BrindamelFFI& ffi) { return decryptParts(ffi, key, parts); };
  QCoro::Task<std::optional<QByteArray>> decrypting =
      onWorker<std::optional<QByteArray>>(decrypt);
  const std::optional<QByteArray> file = co_await decrypting;
  if (!file) throw WrongStateError(tampered);
  // The part sizes leave the last part's length open by up to two bytes.
  if (file->size() != ref.p || sha256Hex(*file) != ref.h) {
    throw WrongStateError(QStringLiteral("Arquivo não confere"));
  }
  if (onProgress) onProgress(1.0);
  co_return *file;
}

}  // namespace brindamel
