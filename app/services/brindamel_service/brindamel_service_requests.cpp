/*
 * Decides who may reach this account and who may see it online: it holds unknown senders as
 * requests, keeps the block list, and manages the invite token, the contacts-only switch and the
 * presence key. The state sits in the service object, so the methods change it there first, then
 * start a save in the background and mark what changed for the screens. Choices made here go to
 * the account's other devices through _sync. Values coming from elsewhere enter through the _adopt
 * and _apply methods, which do not sync again; the _adopt methods compare timestamps before they
 * replace anything.
 */
#include "services/brindamel_service/brindamel_service_requests.h"

#include "core/errors.h"
#include "network/mailbox_client.h"
#include "protocol/invite_token.h"
#include "protocol/tokens.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_calls.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_notifications.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/notification_service.h"

#include <QDebug>
#include <QPointer>
#include <QRandomGenerator>

#include <algorithm>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

const QString kSavedMessages = QString::fromUtf16(kSavedMessagesId);
const QString kGroupPrefix = QString::fromUtf16(kGroupConversationPrefix);

// Eight random 32-bit words make 32 bytes, written as 64 lowercase hex digits.
QString newPresenceKey() {
  quint32 words[8];
  QRandomGenerator::system()->fillRange(words);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex());
}

// A missing field, a string such as "5" and a fraction such as 5.0 all give nullopt, so callers
// treat them alike as no value.
std::optional<qint64> integerOf(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  return value->get<qint64>();
}

}  // namespace

// The lambda captures nothing and takes its values as parameters. Those are copied into the
// coroutine frame, while captures would die with the temporary lambda at the end of this
// statement, before a suspended coroutine resumes.
void BrindamelServiceRequests::_sync(const QString& kind, Json data) {
  _service.runInBackground([](BrindamelServicePersistence& persistence, QString k, Json d) -> QCoro::Task<void> {
    co_await persistence._syncToMyDevices(k, d);
  }(_service.persistence(), kind, std::move(data)), QString());
}

void BrindamelServiceRequests::_saveSettingsLater() {
  _service.runInBackground(_service.persistence()._saveSettings(), QString());
}

void BrindamelServiceRequests::_saveRequestsLater() { _service.runInBackground(_saveMessageRequests(), QString()); }

// ---------------------------------------------------------------------------------------------
// Requests

bool BrindamelServiceRequests::isMessageRequest(const QString& account) const {
  // Being a request is worked out from the block list and the known accounts, not from
  // requestsByAccount. An account can therefore be a request with no stored entry, and blocking it
  // ends that state at once.
  return BrindamelService::isAccountKey(account) && !_service.blocked.contains(account) &&
         !_service.protocol()._isKnownAccount(account);
}

bool BrindamelServiceRequests::_strangerMayWrite(const QString& account, const Json& inv, bool mirrored) const {
  const BrindamelService& s = _service;
  // This comes before the contacts-only check, so turning that switch on does not cut off someone
  // whose request is already held.
  if (s.requestsByAccount.contains(account) || mirrored) return true;
  if (s.contactsOnly) return false;
  // Only the current token counts. After resetMyContactLink an older link no longer admits anyone
  // by this path, though a shared group still can.
  if (inv.is_string() && s.inviteToken && fromUtf8(inv.get<std::string>()) == *s.inviteToken) return true;
  return !const_cast<BrindamelService&>(s).addressBook().groupsInCommonWith(account).isEmpty();
}

// Creates or refreshes the request entry of a sender. False means that the sender is new and the
// store is full; an account already held is still updated at the limit.
bool BrindamelServiceRequests::_admitStrangerMessage(const QString& account, const std::optional<QString>& avatar,
                                                     const std::optional<QString>& name, qint64 profileTs) {
  BrindamelService& s = _service;
  bool changed = false;
  auto it = s.requestsByAccount.find(account);
  if (it == s.requestsByAccount.end()) {
    if (s.requestsByAccount.size() >= kMaxRequests) return false;
    MessageRequest request;
    request.accountId = account;
    request.firstAtMs = s.nowMs();
    it = s.requestsByAccount.insert(account, request);
    changed = true;
  }
  if (const std::optional<SignedDeviceList> list = s.protocol()._deviceListOf(account)) {
    // The encoded texts are compared so that a repeated, identical device list does not cause
    // another save.
    const QString text = list->encode();
    if (it->deviceListJson != text) {
      it->deviceListJson = text;
      changed = true;
    }
  }
  if (it->applyProfile(avatar, name, profileTs)) changed = true;
  // An existing conversation takes its title from the request and carries no avatar while the
  // sender is a stranger; the picture stays in the request until acceptMessageRequest hands it
  // over.
  if (auto conversation = s.conversationsByKey.find(account); conversation != s.conversationsByKey.end()) {
    conversation->name = it->displayName();
    conversation->avatarBase64.reset();
  }
  if (changed) {
    s._change().contacts = true;
    s._change().touchConversation(account);
    _saveRequestsLater();
  }
  return true;
}

QCoro::Task<void> BrindamelServiceRequests::_saveMessageRequests() {
  BrindamelService& s = _service;
  if (!s.identity || !s._sessionActive()) co_return;
  // The whole list is turned into JSON before the first co_await, so requests that change during
  // the wait cannot mix into this save.
  std::vector<Json> list;
  for (const MessageRequest& request : s.requestsByAccount) list.push_back(request.toJson());
  try {
    const auto keeper = s.repository;
    auto save = keeper->saveMessageRequests(std::move(list));
    co_await std::move(save);
  } catch (const std::exception& error) {
    // A failed save is only logged. The requests stay in memory, and the next change writes the
    // full list again.
    log(QStringLiteral("[Solicitações] Falha ao salvar: ") + errorText(error));
  }
}

QCoro::Task<void> BrindamelServiceRequests::_loadMessageRequests() {
  BrindamelService& s = _service;
  // The service can be destroyed while the load is suspended. The QPointer then becomes null, and
  // s must not be touched after that point.
  QPointer<BrindamelService> alive(&s);
  s.requestsByAccount.clear();
  try {
    const auto keeper = s.repository;
    if (!keeper) co_return;
    auto load = keeper->loadMessageRequests();
    const std::vector<Json> stored = co_await std::move(load);
    if (!alive) co_return;
    for (const Json& entry : stored) {
      std::optional<MessageRequest> request;
      // The inner try belongs to one entry, so a malformed record is skipped and the remaining
      // ones still load.
      try {
        request = MessageRequest::fromJson(entry);
      } catch (const std::exception&) {
        continue;
      }
      // A stored request whose account is a contact by now is stale and is not brought back.
      if (!request || s.contactsByKey.contains(request->accountId)) continue;
      s.requestsByAccount.insert(request->accountId, *request);
      if (auto conversation = s.conversationsByKey.find(request->accountId); conversation != s.conversationsByKey.end()) {
        conversation->name = request->displayName();
        conversation->avatarBase64.reset();
      }
    }
  } catch (const std::exception& error) {
    log(QStringLiteral("[Solicitações] Falha ao carregar: ") + errorText(error));
  }
}

QList<Conversation> BrindamelServiceRequests::messageRequests() const {
  QList<Conversation> list;
  for (const Conversation& conversation : _service.conversationsByKey) {
    if (conversation.isGroup || conversation.id == kSavedMessages || conversation.id.startsWith(kGroupPrefix)) continue;
    // Leaving out empty conversations is also what allows the sort below to dereference
    // lastMessage().
    if (conversation.messages.empty() || !isMessageRequest(conversation.id)) continue;
    list.append(conversation);
  }
  // Newest first; conversations with equal timestamps keep the order in which they were collected.
  std::stable_sort(list.begin(), list.end(), [](const Conversation& a, const Conversation& b) {
    return a.lastMessage()->timestamp > b.lastMessage()->timestamp;
  });
  return list;
}

// Turns a request into a contact. The device list comes from the stored request if it has one,
// otherwise from the protocol part, and the call does nothing for blocked or known accounts.
void BrindamelServiceRequests::acceptMessageRequest(const QString& account) {
  BrindamelService& s = _service;
  if (!isMessageRequest(account)) return;
  const auto request = s.requestsByAccount.constFind(account);
  const bool has = request != s.requestsByAccount.cend();
  BrindamelServiceContacts::AddContactOptions options;
  if (has && request->deviceListJson) {
    options.deviceListJson = request->deviceListJson;
  } else if (const std::optional<SignedDeviceList> list = s.protocol()._deviceListOf(account)) {
    options.deviceListJson = list->encode();
  }
  options.profileTs = has ? request->profileTs : 0;
  if (has) options.avatarBase64 = request->avatarBase64;
  // The name and options are copied out before addContact, because the request iterator would
  // dangle if its entry were removed during that call.
  const std::optional<QString> name = has ? request->name : std::nullopt;
  s.addressBook().addContact(account, name, account, options);
  // The sender still sees its first messages as only sent: it learns now that they arrived.
  s.messaging()._sendHeldReceipts(account);
  // If this chat is already on screen, its messages have been seen, and no later opening would
  // mark them.
  if (s.visibleConversation == account) s.messaging().markMessagesAsRead(account);
}

void BrindamelServiceRequests::_forgetMessageRequest(const QString& account) {
  // remove() returns the number of entries taken out, so an account without a request causes no
  // save and no screen update.
  if (_service.requestsByAccount.remove(account) == 0) return;
  // The conversation leaves the requests for the home list, or goes.
  _service._change().contacts = true;
  _service._change().touchConversation(account);
  _saveRequestsLater();
}

QString BrindamelServiceRequests::_strangerName(const QString& account) const {
  const auto request = _service.requestsByAccount.constFind(account);
  if (request != _service.requestsByAccount.cend()) return request->displayName();
  // Without a request the name is built from the key: one starting with "a1b2c3d4" shows as
  // "Desconhecido a1b2c3".
  return QStringLiteral("Desconhecido ") + account.left(6);
}

// ---------------------------------------------------------------------------------------------
// Blocking

void BrindamelServiceRequests::blockAccount(const QString& account) {
  BrindamelService& s = _service;
  if (!BrindamelService::isAccountKey(account) || account == s.accountKey() || s.blocked.contains(account)) return;
  // Both flags are read before _applyBlock, since isMessageRequest answers false for a blocked
  // account and the conversation would then not be deleted.
  const bool wasContact = s.contactsByKey.contains(account);
  const bool wasRequest = isMessageRequest(account);
  _applyBlock(account, true);
  _sync(QStringLiteral("block"), Json{{"account", toUtf8(account)}, {"blocked", true}});
  if (wasRequest) s.addressBook().deleteConversation(account);
  // A contact may hold the presence key, so it is replaced. This has to follow _applyBlock:
  // _announcePresenceKey skips blocked accounts, and so the new key is not sent to this one.
  if (wasContact) _rotatePresenceKey();
}

// Lifts the block only; a request conversation deleted by blockAccount is not restored here.
void BrindamelServiceRequests::unblockAccount(const QString& account) {
  if (!_service.blocked.contains(account)) return;
  _applyBlock(account, false);
  _sync(QStringLiteral("block"), Json{{"account", toUtf8(account)}, {"blocked", false}});
}

// The local half of blocking and unblocking. It does not sync, which is left to blockAccount and
// unblockAccount, and it returns early without saving when the account is already in the wanted
// state.
void BrindamelServiceRequests::_applyBlock(const QString& account, bool blocked) {
  BrindamelService& s = _service;
  if (blocked) {
    if (s.blocked.contains(account)) return;
    s.blocked.insert(account);
    _silenceBlockedAccount(account);
  } else if (!s.blocked.remove(account)) {
    return;
  }
  _saveSettingsLater();
  s._change().contacts = true;
  s._change().settings = true;
  s._change().touchConversation(account);
  s._notify();
}

void BrindamelServiceRequests::_silenceBlockedAccount(const QString& account) {
  BrindamelServiceNotifications::fire(NotificationService::instance().clearConversation(account));
  // callsPart() can be null, and then there is no call to refuse.
  if (AccountCalls* calls = _service.callsPart()) calls->refuseBlocked(account);
}

bool BrindamelServiceRequests::isBlocked(const QString& account) const { return _service.blocked.contains(account); }

QList<BlockedAccount> BrindamelServiceRequests::blockedAccounts() const {
  QList<BlockedAccount> list;
  for (const QString& account : _service.blocked) {
    const auto contact = _service.contactsByKey.constFind(account);
    list.append({account, contact != _service.contactsByKey.cend() ? contact->displayName() : _strangerName(account)});
  }
  return list;
}

// ---------------------------------------------------------------------------------------------
// Invite token and contacts-only

bool BrindamelServiceRequests::_ensureInviteToken() {
  // Keeps a valid token and returns false; true means a new one was made. Nothing is synced or
  // notified here, so the result is how the caller learns of it.
  BrindamelService& s = _service;
  if (s.inviteToken && InviteToken::isValid(*s.inviteToken)) return false;
  s.inviteToken = InviteToken::generate();
  s.inviteTs = s.nowMs();
  _saveSettingsLater();
  return true;
}

// The new timestamp lets this token replace older ones on the other devices. Requests already held
// are not affected.
void BrindamelServiceRequests::resetMyContactLink() {
  BrindamelService& s = _service;
  s.inviteToken = InviteToken::generate();
  s.inviteTs = s.nowMs();
  _saveSettingsLater();
  _syncInviteSettings();
  s._change().settings = true;
  s._notify();
}

void BrindamelServiceRequests::setContactsOnly(bool value) {
  BrindamelService& s = _service;
  if (s.contactsOnly == value) return;
  s.contactsOnly = value;
  // The switch has its own timestamp, apart from the token's, so a link reset on one device and a
  // switch change on another both survive the merge.
  s.contactsOnlyTs = s.nowMs();
  _saveSettingsLater();
  _syncInviteSettings();
  s._change().settings = true;
  s._notify();
}

void BrindamelServiceRequests::_syncInviteSettings() {
  const BrindamelService& s = _service;
  Json data = Json::object();
  // With no token the field is left out, and a receiver then keeps its own token while still
  // judging the switch.
  if (s.inviteToken) data["k"] = toUtf8(*s.inviteToken);
  data["ts"] = s.inviteTs;
  data["co"] = s.contactsOnly;
  data["cots"] = s.contactsOnlyTs;
  _sync(QStringLiteral("invite"), std::move(data));
}

void BrindamelServiceRequests::_adoptInviteSettings(const Json& record) {
  BrindamelService& s = _service;
  if (!record.is_object()) return;
  bool taken = false;
  const Json* k = json::find(record, "k");
  const std::optional<qint64> ts = integerOf(json::find(record, "ts"));
  if (k && InviteToken::isValid(*k) && ts) {
    const QString token = fromUtf8(k->get<std::string>());
    const QString mine = s.inviteToken.value_or(QString());
    // The newer token wins, and on equal times the greater text does. If one device holds "abc"
    // and another "abd", both at 1000, the first takes "abd" and the second keeps it, so they
    // agree whatever the order of arrival.
    if (*ts > s.inviteTs || (*ts == s.inviteTs && token > mine)) {
      s.inviteToken = token;
      s.inviteTs = *ts;
      taken = true;
    }
  }
  const Json* co = json::find(record, "co");
  const std::optional<qint64> cots = integerOf(json::find(record, "cots"));
  // Only a strictly newer time replaces the switch, so a record received twice changes nothing the
  // second time.
  if (co && co->is_boolean() && cots && *cots > s.contactsOnlyTs) {
    s.contactsOnly = co->get<bool>();
    s.contactsOnlyTs = *cots;
    taken = true;
  }
  if (!taken) return;
  _saveSettingsLater();
  s._change().settings = true;
  s._notify();
}

// ---------------------------------------------------------------------------------------------
// Presence key

bool BrindamelServiceRequests::_ensurePresenceKey() {
  BrindamelService& s = _service;
  if (s.presenceKey && PresenceToken::isValidKey(*s.presenceKey)) return false;
  s.presenceKey = newPresenceKey();
  s.presenceKeyTs = s.nowMs();
  _saveSettingsLater();
  return true;
}

// Order matters: the key and its time are set first, because both the hash from _myPresenceHash
// and the announcement read them.
void BrindamelServiceRequests::_rotatePresenceKey() {
  BrindamelService& s = _service;
  s.presenceKey = newPresenceKey();
  s.presenceKeyTs = s.nowMs();
  _saveSettingsLater();
  if (s.isReady) s.relay()._startMailboxPolling();
  _announcePresenceKey();
}

void BrindamelServiceRequests::_announcePresenceKey() {
  BrindamelService& s = _service;
  if (!s.presenceKey || !s.identity) return;
  _sync(QStringLiteral("presence_key"), Json{{"k", toUtf8(*s.presenceKey)}, {"ts", s.presenceKeyTs}});
  // Built once, after the key has changed, and copied for each contact; the avatar is left out.
  const Json packet = s.persistence()._profilePacket(/*withAvatar=*/false);
  for (const Contact& contact : s.contactsByKey) {
    if (!contact.deviceListJson || contact.peerId == s.accountKey() || s.blocked.contains(contact.peerId)) continue;
    // Every contact gets its own background task, so a slow send does not hold up the next. The id
    // and packet are passed by value because the loop's contact reference may not outlive the
    // wait.
    s.runInBackground([](BrindamelServiceProtocol& road, QString to, Json p) -> QCoro::Task<void> {
      co_await road._sendSecure(to, p);
    }(s.protocol(), contact.peerId, packet), QString());
  }
}

void BrindamelServiceRequests::_adoptPresenceKey(const Json& key, const Json& ts) {
  BrindamelService& s = _service;
  if (!PresenceToken::isValidKey(key) || !ts.is_number_integer()) return;
  const QString value = fromUtf8(key.get<std::string>());
  const qint64 at = ts.get<qint64>();
  const QString mine = s.presenceKey.value_or(QString());
  // Same rule as for the invite token: at equal times a key starting with "7f" replaces one
  // starting with "3a", not the reverse. The key already held also returns here, so polling is not
  // restarted for a repeat.
  if (at < s.presenceKeyTs || (at == s.presenceKeyTs && !(value > mine))) return;
  s.presenceKey = value;
  s.presenceKeyTs = at;
  _saveSettingsLater();
  if (s.isReady) s.relay()._startMailboxPolling();
}

void BrindamelServiceRequests::_applyContactPresenceKey(const QString& account, const Json& key) {
  BrindamelService& s = _service;
  auto contact = s.contactsByKey.find(account);
  if (contact == s.contactsByKey.end() || !PresenceToken::isValidKey(key)) return;
  const QString value = fromUtf8(key.get<std::string>());
  bool changed = false;
  // A valid presence key clears the invite token kept for this contact, even if the key itself is
  // unchanged.
  if (contact->inviteToken) {
    contact->inviteToken.reset();
    changed = true;
  }
  if (contact->presenceKey != value) {
    contact->presenceKey = value;
    // The cached presence was obtained under the previous key, so it is dropped along with it.
    s.presenceCache.remove(account);
    changed = true;
  }
  // Profile packets can repeat the same key; without this check each one would rewrite the
  // contacts.
  if (changed) s.runInBackground(s.persistence()._saveContacts(), QString());
}

std::optional<QString> BrindamelServiceRequests::_myPresenceHash() const {
  const BrindamelService& s = _service;
  // Turning off showOnline yields nullopt just as a missing key does, so there is no hash to
  // publish.
  if (!s.showOnline || !s.presenceKey || !s.deviceKeys) return std::nullopt;
  return PresenceToken::hash(
      PresenceToken::forMailbox(*s.presenceKey, MailboxClient::mailboxIdFor(s.deviceKeys->deviceId)));
}

}  // namespace brindamel

namespace brindamel {

// Every "profile" packet of a contact may carry its presence key.
void BrindamelServiceProtocol::_applyContactPresenceKey(const QString& sender, const std::optional<QString>& key) {
  // A missing key is passed on as a null JSON value, leaving the validity check in the requests
  // part as the one place that decides.
  _service.requests()._applyContactPresenceKey(sender, key ? Json(toUtf8(*key)) : Json());
}

}  // namespace brindamel
