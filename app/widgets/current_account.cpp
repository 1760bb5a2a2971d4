#include "widgets/current_account.h"

#include "services/accounts/account_manager.h"
#include "services/accounts/profile_scope.h"
#include "widgets/account_watch.h"

namespace brindamel {

CurrentAccount::Badge CurrentAccount::badgeFor(bool hasIdentity, bool phraseConfirmed, bool otherAccountUnread) {
  if (hasIdentity && !phraseConfirmed) return PhraseBadge;
  if (otherAccountUnread) return UnreadBadge;
  return NoBadge;
}

CurrentAccount& CurrentAccount::instance() {
  static auto* account = [] {
    auto* created = new CurrentAccount(AccountManager::instance());
    QJSEngine::setObjectOwnership(created, QJSEngine::CppOwnership);
    return created;
  }();
  return *account;
}

CurrentAccount::CurrentAccount(AccountManager& manager, QObject* parent)
    : QObject(parent), _watch(new AccountWatch(manager, this)) {
  connect(_watch, &AccountWatch::changed, this, &CurrentAccount::_read);
  _read();
}

void CurrentAccount::_read() {
  State next;
  const std::vector<ProfileEntry> profiles = _watch->manager().profiles();
  const QString current = ProfileScope::current();
  next.accountCount = int(profiles.size());
  bool otherUnread = false;
  for (const ProfileEntry& entry : profiles) {
    if (entry.id != current && entry.unread >= 1) otherUnread = true;
  }
  if (BrindamelService* service = _watch->service()) {
    next.username = service->username;
    next.avatarBase64 = service->avatarBase64.value_or(QString());
    next.hasIdentity = service->identity.has_value();
    next.accountId = service->accountKey();
    next.phraseConfirmed = service->phraseConfirmed;
    next.relayOffline = service->relayOffline();
  }
  next.badge = badgeFor(next.hasIdentity, next.phraseConfirmed, otherUnread);
  if (next == _state) return;
  _state = next;
  emit changed();
}

}  // namespace brindamel
