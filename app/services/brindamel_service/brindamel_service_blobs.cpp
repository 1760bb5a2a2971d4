/*
 * Moves large attachments to and from a relay and tracks the download of each one. An upload first
 * asks whether the relay takes blobs; an incoming reference is kept in memory and in the
 * repository, and a small one starts its download at once. A download stores the bytes, then
 * places them on the message in memory, raising notices as it goes. References, progress and
 * errors sit in maps under one key per conversation and message, and a reference outlives a failed
 * download so that it can be tried again. The service may be destroyed during any wait, so the
 * coroutines check a QPointer before they touch it again.
 */
#include "services/brindamel_service/brindamel_service_blobs.h"

#include "core/errors.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_relay.h"

#include <QDebug>
#include <QPointer>

#include <algorithm>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

}  // namespace

// The availability check and the upload both choose their relay here, so that the answer concerns
// the relay that will receive the file.
RelayRef BrindamelServiceBlobs::_blobRelay() const {
  const QList<RelayRef> relays = _service.relay().myRelays();
  return relays.isEmpty() ? BrindamelService::defaultRelay() : relays.first();
}

QCoro::Task<bool> BrindamelServiceBlobs::largeAttachmentsAvailable() {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  const qint64 now = s.nowMs();
  // A negative answer is cached just like a positive one, so a relay that failed to reply is not
  // asked again until kSupportCacheMs has passed.
  if (_supportCache && now - _supportCache->second < kSupportCacheMs) co_return _supportCache->first;
  std::optional<RelayInfo> info;
  try {
    auto fetch = s.relayPool->client(_blobRelay().u()).fetchInfo();
    info = co_await std::move(fetch);
  } catch (const std::exception&) {
    info.reset();
  }
  if (!alive) co_return false;
  const bool available = info && info->supportsBlobs() && info->blobAvailable;
  // The clock is read again because the fetch may have taken a while; the answer's age counts from
  // its arrival.
  _supportCache = std::make_pair(available, s.nowMs());
  co_return available;
}

QCoro::Task<BlobRef> BrindamelServiceBlobs::uploadLargeAttachment(QByteArray bytes, Progress onProgress) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (bytes.size() > kMaxUploadBytes) throw BlobUnavailable(QStringLiteral("Arquivo acima de 50 MB"));
  auto ask = largeAttachmentsAvailable();
  // A service destroyed during this wait also yields false, so the throw below ends the upload
  // before anything of the service is used.
  const bool available = co_await std::move(ask);
  if (!available) throw BlobUnavailable(QStringLiteral("O relay não está aceitando arquivos grandes agora"));
  try {
    auto upload = _client().upload(_blobRelay(), std::move(bytes), std::move(onProgress));
    BlobRef ref = co_await std::move(upload);
    co_return ref;
  } catch (const BlobUnavailable&) {
    // A refusal overrides the cached answer, so further uploads fail at once until the cache runs
    // out. Other errors leave the cache as it was.
    if (alive) _supportCache = std::make_pair(false, s.nowMs());
    throw;
  }
}

QCoro::Task<void> BrindamelServiceBlobs::_rememberBlob(QString conversationKey, QString messageId, BlobRef ref,
                                                       bool mayStartDownload) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  // Goes into memory before the repository: if the store fails, the failure is only logged and the
  // attachment can still be downloaded while this service lives.
  _pendingBlobs.insert(_key(conversationKey, messageId), ref);
  if (s._sessionActive()) {
    try {
      auto store = s._repo().saveBlobRef(conversationKey, messageId, toJsonText(ref.toJson()));
      co_await std::move(store);
    } catch (const std::exception& error) {
      log(QStringLiteral("[Arquivo] Falha ao guardar a referência: ") + QString::fromUtf8(error.what()));
    }
  }
  if (!alive) co_return;
  if (mayStartDownload && ref.p <= kAutoDownloadBytes) {
    // Not awaited, so the caller continues without the bytes, while shutdown() still waits for the
    // download.
    s.runInBackground(downloadBlob(conversationKey, messageId), QString());
  }
}

// Looks in memory first, then in the repository, and keeps what it found there for the next call.
// Stored text that does not parse into a reference counts as none.
QCoro::Task<std::optional<BlobRef>> BrindamelServiceBlobs::_loadPendingBlob(QString conversationKey,
                                                                           QString messageId) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  const QString key = _key(conversationKey, messageId);
  if (const auto it = _pendingBlobs.constFind(key); it != _pendingBlobs.cend()) co_return *it;
  if (!s._sessionActive()) co_return std::nullopt;
  auto load = s._repo().loadBlobRef(conversationKey, messageId);
  const std::optional<QString> text = co_await std::move(load);
  if (!alive || !text) co_return std::nullopt;
  const std::optional<Json> parsed = parseJsonObject(*text);
  std::optional<BlobRef> ref = parsed ? BlobRef::fromJson(*parsed) : std::nullopt;
  if (ref) _pendingBlobs.insert(key, *ref);
  co_return ref;
}

QCoro::Task<void> BrindamelServiceBlobs::downloadBlob(QString conversationKey, QString messageId) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  const QString key = _key(conversationKey, messageId);
  std::optional<BlobRef> ref;
  if (const auto it = _pendingBlobs.constFind(key); it != _pendingBlobs.cend()) {
    ref = *it;
  } else {
    auto load = _loadPendingBlob(conversationKey, messageId);
    ref = co_await std::move(load);
    if (!alive) co_return;
  }
  // An entry in _progress marks a running download. Nothing suspends between this test and the
  // insert below, so a second call for the same message ends here.
  if (!ref || _progress.contains(key)) co_return;
  _errors.remove(key);
  _progress.insert(key, 0.0);
  ++_downloadsStarted;
  // A download's progress and outcome show on its message.
  s._change().changeMessage(conversationKey, messageId);
  s._notify();
  try {
    auto download = _client().download(*ref, [this, alive, key, conversationKey, messageId](double fraction) {
      // The callback holds a bare `this`, and this part dies with the service, so the guard must
      // come before any member is touched.
      if (!alive) return;
      _progress.insert(key, fraction);
      _service._change().changeMessage(conversationKey, messageId);
      _service._notify();
    });
    QByteArray bytes = co_await std::move(download);
    if (!alive) co_return;
    // The message may have been deleted, opened or expired during the download; its bytes are then
    // not written.
    if (s._sessionActive() && _wantsMedia(conversationKey, messageId)) {
      auto store = s._repo().saveMediaBytes(conversationKey, messageId, bytes);
      co_await std::move(store);
      if (!alive) co_return;
      // Asked a second time because the write was a wait too. The reference is dropped only now
      // that the bytes are stored, so a failed write leaves it for another try.
      if (_wantsMedia(conversationKey, messageId)) {
        _pendingBlobs.remove(key);
        if (auto conversation = s.conversationsByKey.find(conversationKey); conversation != s.conversationsByKey.end()) {
          for (Message& message : conversation->messages) {
            if (message.id != messageId || message.isDeleted || message.isOpened) continue;
            message.mediaBytes = bytes;
            message.hasMedia = true;
          }
        }
      } else if (s._sessionActive()) {
        // Gone while the bytes were written: the save that removed it may have run before them.
        _pendingBlobs.remove(key);
        auto drop = s._repo().deleteMedia(conversationKey, messageId);
        co_await std::move(drop);
        if (!alive) co_return;
      }
    } else if (s._sessionActive()) {
      _pendingBlobs.remove(key);
    }
  } catch (const std::exception& error) {
    // The reference stays in place, so the download can be started again. A WrongStateError shows
    // its own message, any other error a general one.
    if (!alive) co_return;
    log(QStringLiteral("[Arquivo] Download falhou: ") + QString::fromUtf8(error.what()));
    const auto* state = dynamic_cast<const WrongStateError*>(&error);
    _errors.insert(key, state ? state->message() : QStringLiteral("Não foi possível baixar"));
  }
  if (!alive) co_return;
  // Reached after success and failure alike; a leftover entry would block every later download of
  // this message. It goes before the notice, so that listeners already see the download as ended.
  _progress.remove(key);
  s._change().changeMessage(conversationKey, messageId);
  s._notify();
}

// Judges by the messages in memory alone: one that is not loaded there counts as unwanted.
bool BrindamelServiceBlobs::_wantsMedia(const QString& conversationKey, const QString& messageId) const {
  const auto conversation = _service.conversationsByKey.constFind(conversationKey);
  if (conversation == _service.conversationsByKey.cend()) return false;
  const TimePoint now = fromMillis(_service.nowMs());
  return std::any_of(conversation->messages.cbegin(), conversation->messages.cend(), [&](const Message& message) {
    return message.id == messageId && message.hasMedia && !message.isDeleted && !message.isOpened &&
           !message.isExpired(now);
  });
}

// Sees only references in memory; one that is just in the repository appears after
// _loadPendingBlob() has fetched it.
std::optional<BlobRef> BrindamelServiceBlobs::pendingBlob(const QString& conversationKey,
                                                          const QString& messageId) const {
  const auto it = _pendingBlobs.constFind(_key(conversationKey, messageId));
  return it == _pendingBlobs.cend() ? std::nullopt : std::optional<BlobRef>(*it);
}

// Empty means that no download is running, while 0.0 means one has started but reported nothing
// yet.
std::optional<double> BrindamelServiceBlobs::blobProgress(const QString& conversationKey,
                                                          const QString& messageId) const {
  const auto it = _progress.constFind(_key(conversationKey, messageId));
  return it == _progress.cend() ? std::nullopt : std::optional<double>(*it);
}

// An error remains until the next download of the same message starts.
std::optional<QString> BrindamelServiceBlobs::blobError(const QString& conversationKey,
                                                        const QString& messageId) const {
  const auto it = _errors.constFind(_key(conversationKey, messageId));
  return it == _errors.cend() ? std::nullopt : std::optional<QString>(*it);
}

// Drops only the reference in memory; the repository, the progress and the error are left alone.
void BrindamelServiceBlobs::forget(const QString& conversationKey, const QString& messageId) {
  _pendingBlobs.remove(_key(conversationKey, messageId));
}

}  // namespace brindamel
