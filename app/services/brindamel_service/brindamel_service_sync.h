// Keeping the account's own devices in step: "sync" packets that tell my other devices about a
// change made here and apply theirs, the digest of the newest messages sent at every start and
// answered with history, media handed over on the direct path, and incoming chats mirrored to the
// devices that may have missed them.
#pragma once

#include "models/json.h"
#include "models/message.h"
#include "protocol/relay_ref.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace brindamel {

class BrindamelService;
struct Contact;

class BrindamelServiceSync final {
 public:
  static constexpr int kDigestIdsPerConversation = 80;
  static constexpr int kMessagesPerHistoryPacket = 100;
  // Inline media above this size go to my other devices only over the direct path.
  static constexpr int kMaxMirroredMediaBytes = 16384;

  using MediaList = std::vector<std::pair<QString, Message>>;  // (conversation key, message)

  explicit BrindamelServiceSync(BrindamelService& service) : _service(service) {}

  // Applies a "sync" packet one of my devices sent; a field missing or of the wrong type leaves
  // the packet unapplied. `sentAtMs`: when it was sent, where the group lines it brings stand.
  QCoro::Task<void> _handleSyncFromMyDevice(Json packet, QString deviceId, QString deviceKey,
                                            std::optional<qint64> sentAtMs = std::nullopt);

  // Sends my other devices the ids of the newest messages of each conversation.
  void sendSyncDigestToMyDevices();
  // Answers a sibling's digest with the messages it lacks, then their media on the direct path.
  QCoro::Task<void> _handleSyncDigestFromSibling(QString deviceKey, QString deviceId, Json packet);
  // Sends `messages` (conversation key -> list of message objects) in "sync_history" packets of
  // at most 100 messages, one after the other; `relays`, when given, replace the device's own.
  // Returns the number of packets sent.
  QCoro::Task<int> _sendChunkedSyncMessagesToDevice(QString deviceKey, QString deviceId, Json messages,
                                                    std::optional<QList<RelayRef>> relays = std::nullopt);
  // Sends each message's media as a "media_blob" over the direct path only; stops at the first
  // send that fails. Returns the number sent.
  QCoro::Task<int> _sendMediaListOverLanToDevice(QString deviceKey, QString deviceId, MediaList list);
  // Mirrors an incoming chat to my other devices: large media only over the direct path, the
  // rest with relay fallback.
  void _mirrorIncomingToMyDevices(QString from, QString payload, std::optional<QByteArray> media);

  // The receiving side of the kinds.
  void _applyReadSync(const QString& conversation, const QStringList& ids);
  void _applyContactUpsert(const Json& contact);
  void _applyContactDelete(const QStringList& keys);
  void _applyConversationMuteSync(const QString& conversation, bool muted);
  void _applyConversationPinSync(const QString& conversation, bool pinned);
  // Merges history (conversation key -> list of message objects); returns how many were new.
  int _applyHistoryChunkSync(const Json& messages);
  void _applyMediaBlobSync(const QString& conversation, const QString& id, const QString& mediaBase64);
  void _applyLocalMessageDelete(const QString& conversation, const QStringList& ids);

 private:
  bool _hasSiblings() const;

  BrindamelService& _service;
};

}  // namespace brindamel
