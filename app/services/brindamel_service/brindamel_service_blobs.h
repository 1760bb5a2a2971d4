// Large attachments: uploads to this device's first relay, the blob references of received
// messages, their downloads with per-message progress and errors, and whether the relay takes
// large files at all (asked at most every 300 s).
#pragma once

#include "network/blob_client.h"
#include "network/blob_ref.h"
#include "protocol/relay_ref.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <functional>
#include <optional>

namespace brindamel {

class BrindamelService;

class BrindamelServiceBlobs final {
 public:
  static constexpr qint64 kMaxUploadBytes = 52428800;
  static constexpr qint64 kAutoDownloadBytes = 15728640;
  static constexpr qint64 kSupportCacheMs = 300000;

  using Progress = std::function<void(double fraction)>;
  explicit BrindamelServiceBlobs(BrindamelService& service) : _service(service) {}

  QCoro::Task<BlobRef> uploadLargeAttachment(QByteArray bytes, Progress onProgress = {});
  QCoro::Task<bool> largeAttachmentsAvailable();
  RelayRef _blobRelay() const;
  // Starts the download when the file is small enough and `mayStartDownload` allows it (a
  // message request's file waits for the user's tap).
  QCoro::Task<void> _rememberBlob(QString conversationKey, QString messageId, BlobRef ref,
                                  bool mayStartDownload = true);
  QCoro::Task<std::optional<BlobRef>> _loadPendingBlob(QString conversationKey, QString messageId);
  QCoro::Task<void> downloadBlob(QString conversationKey, QString messageId);

  std::optional<BlobRef> pendingBlob(const QString& conversationKey, const QString& messageId) const;
  std::optional<double> blobProgress(const QString& conversationKey, const QString& messageId) const;
  std::optional<QString> blobError(const QString& conversationKey, const QString& messageId) const;
  // Forgets the pending reference of a deleted message.
  void forget(const QString& conversationKey, const QString& messageId);

  // Uploads and downloads go through the process's blob client unless a test puts its own in place.
  void setClientForTesting(BlobClient* client) { _clientOverride = client; }
  int downloadsStartedForTesting() const { return _downloadsStarted; }

 private:
  BlobClient& _client() { return _clientOverride ? *_clientOverride : BlobClient::instance(); }
  static QString _key(const QString& conversationKey, const QString& messageId) {
    return conversationKey + QLatin1Char('|') + messageId;
  }

  // Downloaded bytes are kept only for a message still here that still waits for them (not
  // deleted, expired or opened meanwhile).
  bool _wantsMedia(const QString& conversationKey, const QString& messageId) const;

  BrindamelService& _service;
  QHash<QString, BlobRef> _pendingBlobs;
  QHash<QString, double> _progress;
  QHash<QString, QString> _errors;
  std::optional<std::pair<bool, qint64>> _supportCache;  // (available, answered at in ms)
  BlobClient* _clientOverride = nullptr;
  int _downloadsStarted = 0;
};

}  // namespace brindamel
