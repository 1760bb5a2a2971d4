// Media pictures reach QML as "image://media/<id>/<fit>" addresses: the bytes stay in memory in a
// process-wide store under a short id, and the provider decodes them on the engine's image
// threads at the size the item draws (its sourceSize), never at full size for a small tile.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QQuickAsyncImageProvider>
#include <QSize>
#include <QString>
#include <QUrl>

#include <optional>
#include <utility>

namespace brindamel {

// How the drawn box is filled: `cover` fills it and crops the overflow (tiles), `contain` fits
// the whole picture inside it (viewers).
enum class MediaImageFit { cover, contain };

class MediaImageStore final {
 public:
  static constexpr const char* kProviderId = "media";

  static MediaImageStore& instance();

  // Keeps `bytes` (shared, not copied) until `remove`; the id is never reused.
  QString add(QByteArray bytes);
  void remove(const QString& id);
  std::optional<QByteArray> bytes(const QString& id) const;
  int sizeForTesting() const;

  static QUrl urlFor(const QString& id, MediaImageFit fit);

  // The longest side to decode a picture of `stored` size (as stored, before its orientation is
  // applied; `turned` when the orientation swaps the sides) at, so that it covers or fits inside
  // `requested`. An invalid or empty request gets `fallbackMaxSide`; nothing exceeds the stored
  // size.
  static int decodeSideFor(QSize stored, bool turned, QSize requested, MediaImageFit fit,
                           int fallbackMaxSide = kFallbackMaxSide);
  static constexpr int kFallbackMaxSide = 2048;

 private:
  MediaImageStore() = default;

  mutable QMutex _mutex;
  QHash<QString, QByteArray> _bytes;
  quint64 _next = 1;
};

// Holds one picture in the store for as long as it lives.
class MediaImageHandle final {
 public:
  MediaImageHandle() = default;
  explicit MediaImageHandle(QByteArray bytes) : _id(MediaImageStore::instance().add(std::move(bytes))) {}
  ~MediaImageHandle() { reset(); }
  MediaImageHandle(const MediaImageHandle&) = delete;
  MediaImageHandle& operator=(const MediaImageHandle&) = delete;
  MediaImageHandle(MediaImageHandle&& other) noexcept : _id(std::exchange(other._id, QString())) {}
  MediaImageHandle& operator=(MediaImageHandle&& other) noexcept {
    if (this != &other) {
      reset();
      _id = std::exchange(other._id, QString());
    }
    return *this;
  }

  void reset() {
    if (!_id.isEmpty()) MediaImageStore::instance().remove(std::exchange(_id, QString()));
  }
  const QString& id() const { return _id; }
  QUrl url(MediaImageFit fit) const { return _id.isEmpty() ? QUrl() : MediaImageStore::urlFor(_id, fit); }

 private:
  QString _id;
};

// "image://media/<id>/cover" or ".../contain". An unknown id or bytes that hold no picture end in
// an error, which the Image item reports as its Error status.
class MediaImageProvider final : public QQuickAsyncImageProvider {
 public:
  QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;
};

}  // namespace brindamel
