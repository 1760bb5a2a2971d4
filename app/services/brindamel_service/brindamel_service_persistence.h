// The persistence side of the service: the start-up load, the settings record
// "app_settings_v1", the saves of messages, contacts, groups and identity, the conversations
// made in memory, and my own profile with the "profile" packet.
#pragma once

#include "database/brindamel_repository.h"
#include "models/contact.h"
#include "models/group.h"
#include "models/json.h"
#include "protocol/backup.h"
#include "models/message.h"

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QHash>
#include <QPromise>
#include <QSet>

#include <memory>
#include <optional>
#include <vector>

namespace brindamel {

class BrindamelService;

class BrindamelServicePersistence final {
 public:
  // Text of a message of the saved-messages conversation's first message.
  static inline const QString kSavedIntroText = QStringLiteral(
      "Mensagens Salvas\n\nAnotações, fotos, arquivos e áudios só seus. Aparecem em todos os seus "
      "aparelhos e ninguém mais vê.");
  static inline const QString kSettingsKey = QStringLiteral("app_settings_v1");

  explicit BrindamelServicePersistence(BrindamelService& service) : _service(service) {}

  QCoro::Task<void> _loadPersistedData();

  // Settings record.
  QCoro::Task<void> _loadSettings();
  // Reads a record into the service, key by key; a mistyped value leaves its own field alone.
  void _applySettings(const Json& record);
  QCoro::Task<void> _saveSettings();
  Json _settingsRecord() const;

  // Message saves, coalesced: at most one runs and one waits. True when the save that covers
  // this call's changes wrote them.
  QCoro::Task<bool> _saveMessages();
  MessagesByConversation _messagesSnapshot() const;
  // A message shown at once whose copies are still being queued stays out of every save until
  // they are: kept without them, a stop in between would leave it sent and never sent.
  void holdBackFromSaves(const QString& conversationKey, const QString& messageId);
  void releaseToSaves(const QString& conversationKey, const QString& messageId);
  bool holdsBack() const { return !_heldBack.isEmpty(); }
  bool holdsBack(const QString& conversationKey, const QString& messageId) const {
    return _heldBack.value(conversationKey).contains(messageId);
  }
  int messageSaveRunsForTesting() const { return _saveRuns; }
  // Makes every later message save fail as a full disk would.
  void setMessageSaveFailureForTesting(bool fail) { _failSavesForTesting = fail; }

  QCoro::Task<void> _saveContacts();
  // `handled`: the relay envelope, as (nonce, expiry), whose effect this save holds; it is stored
  // as seen in the same transaction.
  QCoro::Task<void> _saveGroups(std::optional<std::pair<QString, qint64>> handled = std::nullopt);
  // The same save; true once the groups are at rest, false when it failed or the session ended.
  QCoro::Task<bool> _trySaveGroups(std::optional<std::pair<QString, qint64>> handled = std::nullopt);
  QCoro::Task<void> _saveIdentity();

  void _initSavedMessages();
  void _ensureContactConversation(const Contact& contact);
  void _ensureGroupConversation(const Group& group);
  // Appends the messages the conversation does not hold yet (by id), making the conversation
  // when needed.
  void _addLoadedMessages(const QString& key, std::vector<Message> messages);

  void _applyContactProfile(QString account, std::optional<QString> avatar, qint64 ts,
                            std::optional<QString> name);
  QCoro::Task<void> updateMyProfile(QString name, std::optional<QString> avatarBase64);
  void _broadcastProfile();
  QCoro::Task<void> _applyProfile(QString name, std::optional<QString> avatar, qint64 ts);
  // The "profile" packet, with the avatar unless `withAvatar` is false.
  Json _profilePacket(bool withAvatar = true) const;
  // Sends a "sync" packet of `kind` with `data` to my other devices; false when none took it.
  QCoro::Task<bool> _syncToMyDevices(QString kind, Json data);

  // --- Seams filled by the parts that own them ---
  // Message requests are loaded by the requests part.
  QCoro::Task<void> _loadMessageRequests();
  // The requests part makes the presence key and invite token; false: none was made here.
  bool _ensurePresenceKey();
  bool _ensureInviteToken();
  // The requests part syncs a new invite token to my other devices.
  void _syncInviteSettings();
  // The requests part announces a new presence key to contacts.
  void _announcePresenceKey();
  // The sync part sends my devices the digest of what this device holds.
  void sendSyncDigestToMyDevices();
  // The calls part starts the calls service.
  void _startCalls();
  // The requests part names a stranger's conversation.
  QString _strangerName(const QString& accountKey) const;

  // --- Account backup ---
  // The sealed backup file: profile, contacts, groups and, when asked, the message history
  // (view-once and disappearing messages left out). Raises "Conta bloqueada" without identity.
  QCoro::Task<QByteArray> exportAccountBackup(bool includeMessages);
  // Merges a backup of this account; raises BackupException for a file that does not open or
  // is larger than any backup can be, and changes nothing then. Sealing and opening run on a
  // background worker.
  static constexpr qint64 kMaxBackupBytes = qint64(1) << 30;
  QCoro::Task<BackupImportSummary> importAccountBackup(QByteArray file);
  // The same for the file at `path`, which is measured before it is read, and read on a worker.
  QCoro::Task<BackupImportSummary> importAccountBackupFile(QString path);

 private:
  QCoro::Task<void> _loadSteps();
  void _startSaveRun(std::shared_ptr<QPromise<bool>> promise);
  QCoro::Task<void> _runMessagesSave(std::shared_ptr<QPromise<bool>> promise);

  BrindamelService& _service;
  std::shared_ptr<QPromise<bool>> _runningSave;
  std::shared_ptr<QPromise<bool>> _queuedSave;
  int _saveRuns = 0;
  QHash<QString, QSet<QString>> _heldBack;  // conversation key -> message ids
  bool _failSavesForTesting = false;
};

}  // namespace brindamel
