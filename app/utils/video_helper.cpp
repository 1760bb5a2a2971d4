/*
 * Tells videos from other files by name or leading bytes, and hands out thumbnail records through
 * one process-wide cache. A request is answered from the stored records, then from an extraction
 * in flight, and otherwise starts a new one whose future is shared. The state has no lock, so
 * calls to getThumbnail() must come from one thread.
 */
#include "utils/video_helper.h"

#include "utils/mp4_metadata.h"

#include <QCoreApplication>
#include <QHash>
#include <QPromise>
#include <QTimer>

#include <list>
#include <memory>
#include <utility>

namespace brindamel {
namespace {

struct ThumbnailCache {
  // Most recently used at the back.
  std::list<std::pair<QString, VideoThumbnail>> order;
  // Holds iterators into `order`; std::list keeps them valid while other nodes come and go.
  QHash<QString, std::list<std::pair<QString, VideoThumbnail>>::iterator> byKey;
  QHash<QString, QFuture<VideoThumbnail>> inFlight;
  int extractions = 0;

  void store(const QString& key, VideoThumbnail record) {
    // Dropping the old entry first keeps one list node per key.
    if (const auto it = byKey.find(key); it != byKey.end()) {
      order.erase(it.value());
      byKey.erase(it);
    }
    // With 48 records stored, the front one, least recently used, makes room. Its key is read from
    // the node, so byKey is updated before pop_front().
    if (static_cast<int>(order.size()) >= VideoHelper::kThumbnailCacheSize) {
      byKey.remove(order.front().first);
      order.pop_front();
    }
    order.emplace_back(key, std::move(record));
    byKey.insert(key, std::prev(order.end()));
  }
};

ThumbnailCache& cache() {
  static ThumbnailCache instance;
  return instance;
}

// Frames are not decoded here: the caller's own duration stands and the views draw their own
// placeholder for the missing picture.
VideoThumbnail extract(const QByteArray& /*bytes*/, int fallbackDurationSeconds) {
  return VideoThumbnail{fallbackDurationSeconds, std::nullopt};
}

void finishExtraction(const QString& key, const std::shared_ptr<QPromise<VideoThumbnail>>& promise,
                      const QByteArray& bytes, int fallbackDurationSeconds) {
  ThumbnailCache& state = cache();
  const VideoThumbnail record = extract(bytes, fallbackDurationSeconds);
  // Stored before the promise completes, so code that runs on completion already finds the record
  // and starts no second extraction.
  state.store(key, record);
  state.inFlight.remove(key);
  promise->addResult(record);
  promise->finish();
}

}  // namespace

bool VideoHelper::isVideoFileName(const QString& name) {
  const QString lower = name.trimmed().toLower();
  for (const char* extension : {".mp4", ".mov", ".webm", ".mkv", ".m4v"}) {
    if (lower.endsWith(QLatin1String(extension))) return true;
  }
  return false;
}

bool VideoHelper::isVideoData(const QString& name, const QByteArray& bytes) {
  if (isVideoFileName(name)) return true;
  if (!looksLikeMp4(bytes)) return false;
  // Still images and audio can share this container layout, so the major brand decides.
  const QByteArray brand = isoMajorBrand(bytes);
  return !isIsoStillImageBrand(brand) && !isIsoAudioBrand(brand);
}

QFuture<bool> VideoHelper::playVideoExternally(const QByteArray& /*bytes*/,
                                               const QString& /*fileName*/) {
  return QtFuture::makeReadyFuture(false);
}

QFuture<VideoThumbnail> VideoHelper::getThumbnail(const QString& key, const QByteArray& bytes,
                                                  std::optional<int> fallbackDurationSeconds) {
  ThumbnailCache& state = cache();
  if (const auto it = state.byKey.find(key); it != state.byKey.end()) {
    // Relinks the node at the back without copying the record; the iterator in byKey stays valid.
    state.order.splice(state.order.end(), state.order, it.value());
    return QtFuture::makeReadyFuture(it.value()->second);
  }
  if (const auto it = state.inFlight.constFind(key); it != state.inFlight.constEnd()) {
    // The first caller's duration stands: if it gave 5, a caller joining with 12 also gets 5.
    return it.value();
  }

  ++state.extractions;
  auto promise = std::make_shared<QPromise<VideoThumbnail>>();
  promise->start();
  QFuture<VideoThumbnail> shared = promise->future();
  // Inserted before the extraction can finish: with no application object it runs at once, and a
  // later insert would leave an entry that is not removed.
  state.inFlight.insert(key, shared);
  const int fallback = fallbackDurationSeconds.value_or(0);
  if (QCoreApplication::instance() == nullptr) {
    finishExtraction(key, promise, bytes, fallback);
  } else {
    QTimer::singleShot(0, QCoreApplication::instance(), [key, promise, bytes, fallback] {
      finishExtraction(key, promise, bytes, fallback);
    });
  }
  return shared;
}

int VideoHelper::extractionCountForTesting() { return cache().extractions; }

}  // namespace brindamel
