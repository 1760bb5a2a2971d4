// Video helpers used wherever the chat handles videos: the video test by name and content, the
// external-player entry, and a small process-wide cache of thumbnail records.
#pragma once

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <optional>

namespace brindamel {

// What the chat knows about a video before showing it.
struct VideoThumbnail {
  int durationSeconds = 0;
  std::optional<QByteArray> thumb;  // an encoded still, when there is one
};

// Static members only; the thumbnail cache is meant for the UI thread.
class VideoHelper final {
 public:
  VideoHelper() = delete;

  static constexpr int kThumbnailCacheSize = 48;

  // True when `name`, trimmed and in lower case, ends in .mp4, .mov, .webm, .mkv or .m4v.
  static bool isVideoFileName(const QString& name);

  // True for a video name, or else for bytes that start with a file-type box whose major brand is
  // neither a HEIF/AVIF still image nor audio only (those would go out as unplayable videos).
  static bool isVideoData(const QString& name, const QByteArray& bytes);

  // Whether an external player was opened. This application opens none: always false.
  static QFuture<bool> playVideoExternally(const QByteArray& bytes, const QString& fileName);

  // The record cached under `key` (which becomes the most recently used), or else the extraction
  // of `key` already under way, or else a new one, shared with every caller that asks for `key`
  // before it ends. Frames are not decoded: the record carries `fallbackDurationSeconds` (0 when
  // not given) and no thumbnail. The cache keeps the 48 most recently used records. An
  // extraction ends on a later turn of the application's event loop.
  static QFuture<VideoThumbnail> getThumbnail(const QString& key, const QByteArray& bytes,
                                              std::optional<int> fallbackDurationSeconds = {});

  // Extractions started since the process began.
  static int extractionCountForTesting();
};

}  // namespace brindamel
