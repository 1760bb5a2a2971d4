// Who may start a conversation: message requests of strangers, blocking, my invite token (the
// ticket my contact link carries) with the contacts-only switch, and my presence key, with which
// my contacts ask the relays whether I am online.
#pragma once

#include "models/conversation.h"
#include "models/json.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace brindamel {

class BrindamelService;

struct BlockedAccount {
  QString account;
  QString name;
};

class BrindamelServiceRequests final {
 public:
  static constexpr int kMaxRequests = 100;

  explicit BrindamelServiceRequests(BrindamelService& service) : _service(service) {}

  bool isMessageRequest(const QString& account) const;
  // Whether a stranger's message may land: `inv` is the packet's "inv" value of any kind;
  // `mirrored` when one of my own devices already admitted it.
  bool _strangerMayWrite(const QString& account, const Json& inv, bool mirrored) const;
  // Makes or refreshes the stranger's request; false when 100 others are pending.
  bool _admitStrangerMessage(const QString& account, const std::optional<QString>& avatar,
                             const std::optional<QString>& name, qint64 profileTs);
  QCoro::Task<void> _saveMessageRequests();
  QCoro::Task<void> _loadMessageRequests();
  // The stranger conversations with messages, newest last message first.
  QList<Conversation> messageRequests() const;
  void acceptMessageRequest(const QString& account);
  void _forgetMessageRequest(const QString& account);
  QString _strangerName(const QString& account) const;

  void blockAccount(const QString& account);
  void unblockAccount(const QString& account);
  void _applyBlock(const QString& account, bool blocked);
  bool isBlocked(const QString& account) const;
  QList<BlockedAccount> blockedAccounts() const;

  bool _ensureInviteToken();
  void resetMyContactLink();
  void setContactsOnly(bool value);
  void _syncInviteSettings();
  void _adoptInviteSettings(const Json& record);

  bool _ensurePresenceKey();
  void _rotatePresenceKey();
  void _announcePresenceKey();
  void _adoptPresenceKey(const Json& key, const Json& ts);
  void _applyContactPresenceKey(const QString& account, const Json& key);
  std::optional<QString> _myPresenceHash() const;

 private:
  void _sync(const QString& kind, Json data);
  void _saveSettingsLater();
  void _saveRequestsLater();
  // Clears the account's notifications; rejecting its ringing call waits for the calls part.
  void _silenceBlockedAccount(const QString& account);

  BrindamelService& _service;
};

}  // namespace brindamel
