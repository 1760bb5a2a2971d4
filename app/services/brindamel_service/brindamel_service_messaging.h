// The one-to-one messages of the service: sending, receiving (chats, my sent copies and mirrors
// from my other devices), receipts, edits, deletions, view-once messages, the expiry sweep, older
// pages and media loaded on demand. Group messages reuse the checks of the receiving side.
#pragma once

#include "models/json.h"
#include "models/message.h"
#include "network/blob_ref.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <optional>

namespace brindamel {

class BrindamelService;
struct Conversation;

// A reply as it is stored: the quoted id with the sender and text to show for it.
struct TrustedQuote {
  std::optional<QString> id;
  std::optional<QString> sender;
  std::optional<QString> text;
};

struct SendMessageOptions {
  std::optional<qint64> expiresInSeconds = std::nullopt;
  bool isViewOnce = false;
  std::optional<QString> replyToId = std::nullopt;
  std::optional<QString> replyToSender = std::nullopt;
  std::optional<QString> replyToText = std::nullopt;
};

class BrindamelServiceMessaging final {
 public:
  static constexpr qint64 kInlineMediaLimit = 1228800;
  static constexpr qint64 kEditAcceptSeconds = 1200;  // 900 s on the sender plus a grace
  static constexpr int kExpirySweepMs = 30000;
  static constexpr int kSeenKeysLimit = 2000;
  static constexpr qint64 kSeenKeysAgeMs = 600000;
  static constexpr qint64 kDeliveredAckTtl = 3600;
  static constexpr qint64 kReadAckTtl = 86400;
  static constexpr int kOlderPage = 100;
  static constexpr int kQuoteSenderChars = 64;
  static constexpr int kQuoteTextChars = 300;
  // An edit or deletion can overtake its message (a file is uploaded before its message goes):
  // the author's early ones wait for it, within these bounds, as long as an edit is accepted.
  static constexpr int kEarlyChangesPerConversation = 32;
  static constexpr qint64 kEarlyBytesPerConversation = 64 * 1024;
  static constexpr qint64 kEarlyBytesTotal = 1024 * 1024;
  // 2020-01-01 00:00 UTC: no message of this system is older. Times from peers outside
  // [this, now + the road's skew] are refused; a clock a little ahead is taken as now.
  static constexpr qint64 kEarliestMessageMs = 1577836800000;

  explicit BrindamelServiceMessaging(BrindamelService& service) : _service(service) {}

  // --- Sending ---
  // Records the message at once and sends it in the background; its status tells the outcome.
  // The new message's id, or an empty text when nothing was stored.
  QString sendMessage(QString conversationKey, QString text, std::optional<QString> attachmentName,
                      std::optional<QString> attachmentType, std::optional<BlobRef> blob,
                      std::optional<QByteArray> mediaBytes, std::optional<qint64> mediaDurationSeconds,
                      SendMessageOptions options = {});
  // The chat payload text as it goes out (also what a resend rebuilds).
  QString _chatPayload(const QString& conversationKey, const Message& message, const std::optional<BlobRef>& blob,
                       bool withMediaBytes) const;
  void _consumeMyViewOnceAfterSend(const QString& conversationKey, const QString& messageId);

  // --- Receiving ---
  QCoro::Task<void> _handleIncomingMessage(QString sender, QString payload, bool fromSiblingSync = false,
                                           std::optional<qint64> senderListVersion = std::nullopt,
                                           std::optional<QString> sentCopyTo = std::nullopt);
  std::optional<QByteArray> _acceptedMedia(std::optional<QByteArray> bytes) const;
  TrustedQuote _trustedQuote(const QString& conversationKey, const std::optional<QString>& replyId,
                             const std::optional<QString>& replySender,
                             const std::optional<QString>& replyText) const;
  // The time of an incoming message in ms: now when it names none, at most now, and none (with a
  // log line) when it lies before 2020 or further ahead than the road admits.
  std::optional<qint64> _incomingTime(std::optional<qint64> sentMs, const QString& messageId,
                                      const QString& sender) const;
  // Brings the sweep forward to the moment `message` expires, when that comes before its next run.
  void _scheduleExpiry(const Message& message);
  bool _isDuplicateMessage(const QString& conversationKey, const QString& messageId);
  std::optional<Message> _storableIncoming(Message message) const;
  QString _getPeerName(const QString& accountKey, std::optional<QString> fallbackName = std::nullopt) const;

  // --- Receipts, edits, deletions, view-once, expiry ---
  void _handleMessageAckReceived(const QString& sender, const QString& messageId, const QString& status);
  void markMessagesAsRead(const QString& conversationKey);
  // Once a message request is accepted: the receipts held back while it was one, delivered for
  // what waits unread and read for what was read meanwhile.
  void _sendHeldReceipts(const QString& conversationKey);
  QCoro::Task<void> editMessage(QString conversationKey, QString messageId, QString text);
  // Each returns whether the change was taken here: applied, or held for its message.
  bool _handleChatEditReceived(const QString& conversationKey, const QString& author, const QString& messageId,
                               const QString& text);
  QCoro::Task<void> deleteMessagesForEveryone(QString conversationKey, QStringList ids);
  bool _handleChatDeleteReceived(const QString& conversationKey, const QString& author, const QStringList& ids);
  // A message that comes by another road than a chat (my other device's history) takes the
  // changes held for it as well.
  void _applyHeldChanges(const QString& conversationKey, Message& message) { _applyEarlyChanges(conversationKey, message); }
  // A peer's edit or deletion (sync `kind` with `data`) its device sealed for my devices as the
  // version `senderListVersion` of my list showed them (none when it named none): a device of
  // mine linked since never got a copy, so it goes on to my other devices, at rest in the outbox.
  void _passOnToMyDevices(QString kind, Json data, std::optional<qint64> senderListVersion);
  QCoro::Task<void> deleteMessagesForMe(QString conversationKey, QStringList ids);
  void _markMessageDeletedInMemory(const QString& conversationKey, Message& message);
  // The message as it was before opening (with its media), or none when there is nothing to open.
  // A file still on the relay is not opened: the tap starts its download (whatever its size), and
  // the message stays unopened until a tap finds the bytes here. `syncToMyDevices` false (opened
  // on another device) uses the message up as it is.
  QCoro::Task<std::optional<Message>> openViewOnce(QString conversationKey, QString messageId,
                                                   bool syncToMyDevices = true);
  void _startExpirySweep();
  void _purgeExpiredMessages();
  QCoro::Task<int> loadOlderMessages(QString conversationKey);
  bool hasOlderMessages(const QString& conversationKey) const;
  QCoro::Task<std::optional<QByteArray>> loadMessageMedia(QString conversationKey, Message message);

  // How often an incoming message was handed to the mirror to my other devices.
  int mirrorRequestsForTesting() const { return _mirrorRequests; }

  // Saves the messages and notifies the UI, without waiting for the save.
  // My own change to a message at rest before any copy of it is queued: a stop between must not
  // leave the peers with a change this device has lost. False when the service went meanwhile.
  QCoro::Task<bool> _saveBeforeTelling();
  void _saveAndNotify();

 private:
  TimePoint _now() const;
  Message* _find(const QString& conversationKey, const QString& messageId);
  void _sendInBackground(QString account, Json packet, qint64 ttlSeconds);
  // The same once the messages are saved; nothing when the save failed.
  void _sendOnceAtRest(QString account, Json packet, qint64 ttlSeconds);
  void _syncInBackground(QString kind, Json data);
  // Queues, at rest, my change of a message for the conversation's peer (`packet`, if any) and
  // the sync of `kind` with `data` for my other devices.
  QCoro::Task<void> _queueChange(QString conversationKey, std::optional<Json> packet, QString kind, Json data);
  QCoro::Task<void> _deliverChat(QString conversationKey, QString messageId, QString payload, Json copy,
                                 bool viewOnce);
  QCoro::Task<void> _fillMissingMedia(QString conversationKey, QString messageId, QString sender, QByteArray media);
  // Runs the sweep again at the next expiry of a loaded message, or after the usual interval.
  void _rearmExpiryTimer();
  // An edit (text) or a deletion (no text) from the conversation's peer for a message not here yet.
  struct EarlyChange {
    QString messageId;
    std::optional<QString> text;
    TimePoint receivedAt;
    qint64 bytes = 0;
    bool mine = false;  // told by my other device, about my own message
  };
  bool _holdEarlyChange(const QString& conversationKey, const QString& author, const QString& messageId,
                        std::optional<QString> text);
  // Applies the held changes for an arriving message of the conversation's peer, before it is stored.
  void _applyEarlyChanges(const QString& conversationKey, Message& message);
  void _dropStaleEarlyChanges();

  BrindamelService& _service;
  QSet<QString> _loadingOlder;
  QSet<QString> _openingViewOnce;  // conversation key + "|" + message id
  int _mirrorRequests = 0;
  QHash<QString, std::deque<EarlyChange>> _earlyChanges;  // by conversation key, oldest first
  qint64 _earlyBytes = 0;
};

}  // namespace brindamel
