// BrindamelRepository: the one gateway between the current account's service and its profile
// database. Sensitive columns and values are encrypted at rest; whole collections are saved by
// difference against the prints of what was last loaded or saved.
#pragma once

#include "database/app_database.h"
#include "models/contact.h"
#include "models/group.h"
#include "models/json.h"
#include "models/message.h"
#include "protocol/ratchet_store.h"

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace brindamel {

using MessagesByConversation = QMap<QString, std::vector<Message>>;

// The prints of one conversation's rows by message id, as a list sorted by id: 32 bytes a row
// where a hash table takes half as much again, for every message of a large history. Copies
// share the list until one of them changes.
class MessagePrintList {
 public:
  struct Entry {
    QString id;
    std::uint64_t print = 0;
  };

  std::optional<std::uint64_t> find(const QString& id) const;
  void set(const QString& id, std::uint64_t print);
  // Many rows at once (any order; the last print of a repeated id wins), cheaper than one by one.
  void setMany(std::vector<Entry> entries);
  void remove(const QString& id);
  bool isEmpty() const { return _entries.isEmpty(); }
  qsizetype size() const { return _entries.size(); }
  const QList<Entry>& entries() const { return _entries; }

 private:
  QList<Entry> _entries;
};

class BrindamelRepository final : public std::enable_shared_from_this<BrindamelRepository> {
 public:
  static inline const QString kUnreadableText = QStringLiteral("⚠️ Mensagem ilegível neste aparelho (falha ao decifrar)");

  // The repository of AppDatabase::instance(); a new one (no prints) for a new database.
  static std::shared_ptr<BrindamelRepository> instance();
  static QString messageRowId(const QString& conversationId, const QString& messageId);

  // Made through std::make_shared: the ratchet store keeps the repository alive.
  explicit BrindamelRepository(std::shared_ptr<AppDatabase> database);

  // Serial operations run one at a time in call order; a failure never blocks the next one.
  // The syncs skip (and log) a record whose values cannot be encrypted and retry it at the next
  // sync. A message's attachment is written only when its bytes changed, encrypted on a worker.
  QCoro::Task<int> syncMessages(MessagesByConversation conversations);
  QCoro::Task<MessagesByConversation> loadRecentMessages();
  // Starts reading and decrypting what loadRecentMessages() returns on the database thread and
  // workers, without the UI loop: the first load then overlaps building the first screen. The
  // next loadRecentMessages() takes the result unless messages were written, deleted or loaded
  // meanwhile; then it reads them again. Does nothing while the vault is locked.
  void prefetchRecentMessages();
  // The newest 100 messages before `before`: at or before its second without `beforeId`, else
  // before it in the order of (second, message id), the order every page is read in.
  QCoro::Task<std::vector<Message>> loadOlderMessages(QString conversationId, TimePoint before,
                                                      std::optional<QString> beforeId = std::nullopt);
  QCoro::Task<MessagesByConversation> readAllMessages();  // decrypts on a worker
  QCoro::Task<int> deleteExpiredMessages();
  QCoro::Task<void> deleteConversationHistory(QString conversationId, std::optional<TimePoint> limit = std::nullopt);
  QCoro::Task<void> deleteMessagesFrom(QString conversationId, QString senderAccountKey);

  // Attachments are encrypted and decrypted on a worker. The bytes saved or loaded here count as
  // written: a later sync that hands in the same bytes does not write them again.
  QCoro::Task<void> saveMediaBytes(QString conversationId, QString messageId, QByteArray bytes);
  QCoro::Task<std::optional<QByteArray>> loadMedia(QString conversationId, QString messageId);
  QCoro::Task<void> deleteMedia(QString conversationId, QString messageId);
  QCoro::Task<void> saveBlobRef(QString conversationId, QString messageId, QString blobRefJson);
  QCoro::Task<std::optional<QString>> loadBlobRef(QString conversationId, QString messageId);

  QCoro::Task<int> syncContacts(std::vector<Contact> contacts);
  QCoro::Task<std::vector<Contact>> loadContacts();
  // Groups keep their epoch across restarts in the encrypted value "group_epochs_v1".
  // `seenNonces` (nonce, expiry) go into the seen envelopes in the same transaction, also when no
  // group changed: the envelopes whose effect this save holds.
  QCoro::Task<int> syncGroups(std::vector<Group> groups, std::vector<std::pair<QString, std::int64_t>> seenNonces = {});
  QCoro::Task<std::vector<Group>> loadGroups();

  QCoro::Task<void> saveMessageRequests(std::vector<Json> requests);
  QCoro::Task<std::vector<Json>> loadMessageRequests();
  QCoro::Task<void> saveSettings(Json settings);
  QCoro::Task<std::optional<Json>> loadSettings();
  QCoro::Task<void> saveProfile(std::optional<QString> avatar, QString userName);
  QCoro::Task<void> saveProfileTs(std::int64_t milliseconds);
  QCoro::Task<std::int64_t> loadProfileTs();
  QCoro::Task<std::optional<QString>> loadUsername();
  QCoro::Task<std::optional<QString>> loadAvatar();

  // Raw values, stored unchanged (no encryption).
  QCoro::Task<void> setVaultValue(QString key, QString value);
  QCoro::Task<std::optional<QString>> getVaultValue(QString key);
  QCoro::Task<void> deleteVaultValue(QString key);
  QCoro::Task<void> wipeLegacyRadio();

  QCoro::Task<void> rememberEnvelopeNonce(QString nonce, std::int64_t expiresAtMs);
  QCoro::Task<QMap<QString, std::int64_t>> loadSeenEnvelopeNonces();

  QCoro::Task<void> wipeAll();
  QCoro::Task<void> wipeUserData();

  // A new store over this repository at every call; it keeps no state of its own.
  std::shared_ptr<RatchetStore> ratchetStore();

  const std::shared_ptr<AppDatabase>& database() const { return _database; }

 private:
  friend class DriftRatchetStore;
  template <typename F>
  auto _serial(F operation) -> decltype(operation());

  QString _enc(const QString& text) const;
  std::optional<QString> _encN(const std::optional<QString>& text) const;
  QString _dec(const QString& text) const;
  std::optional<QString> _decN(const std::optional<QString>& text) const;
  // Message ids to prints, by conversation.
  using MessagePrints = QHash<QString, MessagePrintList>;

  MessageRecord _messageRecord(const QString& conversationId, const Message& message) const;
  bool _isSavedMedia(const QString& rowId, const QByteArray& bytes) const;
  // Forgets what the repository knows of a row that left the database.
  void _forgetRow(const QString& conversationId, const QString& rowId);
  ContactRecord _contactRecord(const Contact& contact) const;
  GroupRecord _groupRecord(const Group& group) const;
  void _resetSyncState();
  QCoro::Task<std::optional<QString>> _loadProfileValue(QString key);

  QCoro::Task<int> _syncMessages(MessagesByConversation conversations);
  QCoro::Task<std::vector<Message>> _loadOlderMessages(QString conversationId, TimePoint before,
                                                       std::optional<QString> beforeId);
  QCoro::Task<int> _deleteExpiredMessages();
  QCoro::Task<void> _deleteRows(QString conversationId, std::optional<std::int64_t> limitSeconds,
                                std::optional<QString> sender);
  QCoro::Task<int> _syncContacts(std::vector<Contact> contacts);
  QCoro::Task<int> _syncGroups(std::vector<Group> groups, std::vector<std::pair<QString, std::int64_t>> seenNonces);
  QCoro::Task<void> _wipe(bool everything);

  struct RecentPrefetch;

  std::shared_ptr<AppDatabase> _database;
  std::shared_ptr<RecentPrefetch> _recentPrefetch;
  // Counts the operations that changed stored messages, so a prefetched load can tell whether
  // it still shows the database.
  std::uint64_t _messageChanges = 0;
  // The ids are the loaded messages' own texts (shared, not copied), so the prints of a large
  // history cost little beside the messages themselves.
  std::optional<MessagePrints> _messagePrints;
  std::optional<QMap<QString, std::uint64_t>> _contactPrints;
  std::optional<QMap<QString, std::uint64_t>> _groupPrints;
  // Rows that did not decrypt on load: a later sync never writes the warning text over them.
  QSet<QString> _unreadableRows;
  // The media bytes last written or read per row, while the service holds the same bytes. They
  // share the service's buffer (no copy), and a shared buffer cannot change: the same buffer
  // is the same content, so a status change never encrypts an attachment again.
  QMap<QString, QByteArray> _savedMedia;
  QFuture<void> _tail;
};

}  // namespace brindamel
