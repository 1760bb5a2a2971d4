/*
 * Keeps, for each group, its members' signed device lists and names, passes them on in outgoing
 * packets and takes them from incoming ones. Packets for a member without a known list wait in
 * memory and in the encrypted store; a new list, or room made in the outbox, sends them on through
 * the protocol part. Group messages that came too early are also stored here, and handled again at
 * the next start. load needs the groups in memory first, since it skips records of groups it does
 * not find. Waits are followed by a check that the service still exists.
 */
#include "services/brindamel_service/brindamel_service_group_directory.h"

#include "core/strict_json.h"
#include "database/brindamel_repository.h"
#include "network/relay_outbox.h"
#include "models/clean_name.h"
#include "protocol/device_list.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/opened_packet_store.h"

#include <QDebug>
#include <QPointer>
#include <QRandomGenerator>

#include <algorithm>
#include <array>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

// Twelve bytes from the system generator, written as 24 hex characters. The id names a stored
// record, so two records with the same id would overwrite each other; 96 random bits make that
// negligible.
QString randomId() {
  std::array<quint32, 3> words;
  QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words.data()), sizeof words).toHex());
}

// The account's store, encrypted at rest; its writes and removals reach the database in the
// order they were made, which a removal right after a write relies on.
std::shared_ptr<RatchetStore> storeOf(BrindamelService& s) {
  // Null when there is no repository or no active session. Callers then skip the database, so the
  // work in memory goes on but nothing outlives the session.
  return s.repository && s._sessionActive() ? s.repository->ratchetStore() : nullptr;
}

}  // namespace

// Builds both maps from what this device holds at the moment and leaves the object untouched
// without an identity. A member with neither a list nor a name simply does not appear, so the
// receiver cannot take its absence as a statement about that member.
void BrindamelServiceGroupDirectory::addTo(Json& object, const Group& group, const QStringList& only) {
  BrindamelService& s = _service;
  if (!s.identity) return;
  const QString me = s.accountKey();
  Json devices = Json::object();
  Json names = Json::object();
  for (const QString& member : group.memberPubkeys) {
    // An empty filter means every member, not none.
    if (!only.isEmpty() && !only.contains(member)) continue;
    if (const std::optional<SignedDeviceList> list = s.protocol()._deviceListOf(member)) {
      devices[toUtf8(member)] = list->toJson();
    }
    // The name the member gives itself, never the one I gave it: my nicknames stay mine.
    std::optional<QString> name;
    // My own name comes from my profile, a contact's from the profile it sent, and anyone else's
    // from what was absorbed earlier for this same group. A name that cleanName rejects is left
    // out.
    if (member == me) {
      name = cleanName(s.username);
    } else if (const auto contact = s.contactsByKey.constFind(member); contact != s.contactsByKey.cend()) {
      name = cleanName(contact->profileName);
    } else {
      name = nameOf(group.id, member);
    }
    if (name) names[toUtf8(member)] = toUtf8(*name);
  }
  // An empty map is not added, so a receiver finds either a map with entries or no such field.
  if (!devices.empty()) object["member_devices"] = std::move(devices);
  if (!names.empty()) object["member_names"] = std::move(names);
}

// Lists and names are judged by different rules: a list proves itself by its signature, whoever
// brings it, while a name carries no proof and depends on who sent it. Memory is updated entry by
// entry, and the group's record is written once at the end.
void BrindamelServiceGroupDirectory::absorb(const QString& sender, const QString& groupId, const Json& object,
                                            const QStringList& alsoFor) {
  BrindamelService& s = _service;
  if (!s.identity || !object.is_object()) return;
  const auto group = s.groupsById.constFind(groupId);
  if (group == s.groupsById.cend() || group->isKicked) return;
  const QString me = s.accountKey();
  // Only a member hands on what its group needs: a stranger fills no cache of mine.
  if (sender != me && !group->isMember(sender)) return;
  // My own account is refused, so no packet can replace my device list or name here. The extra
  // accounts let a caller accept entries for accounts that the local copy of the group does not
  // list as members.
  const auto named = [&](const QString& account) {
    return account != me && (group->isMember(account) || alsoFor.contains(account));
  };
  bool changed = false;
  if (const Json* devices = json::find(object, "member_devices"); devices && devices->is_object()) {
    int read = 0;
    // The counter also rises for entries that are skipped, so the limit bounds the entries looked
    // at and not just those accepted: of 300 entries, the last 44 are not read.
    for (auto it = devices->begin(); it != devices->end() && read < kMaxEntriesPerPacket; ++it, ++read) {
      const QString account = fromUtf8(it.key());
      if (!named(account)) continue;
      // The list is checked against the account it is filed under, so a valid list of one member
      // placed under another's key fails here.
      const std::optional<SignedDeviceList> list = SignedDeviceList::verify(s.bridge, it.value(), account);
      if (!list) {
        log(QStringLiteral("[Grupo P2P] Lista de dispositivos de ") + account + QStringLiteral(" recebida de ") + sender +
            QStringLiteral(" não confere; descartada."));
        continue;
      }
      // This comes before the lookup below, which then returns the newer of the two lists. Storing
      // the received list directly could put an old one back over a newer one.
      s.protocol()._absorbContactDeviceList(account, *list);
      // What is kept is the newest list known, which may be newer than the one handed on.
      const std::optional<SignedDeviceList> known = s.protocol()._deviceListOf(account);
      const QString encoded = known ? known->encode() : list->encode();
      QString& kept = _lists[groupId][account];
      // A new account starts as an empty string here, so its first list counts as a change. A
      // repeated list changes nothing and causes neither a write nor a redraw.
      if (kept != encoded) {
        kept = encoded;
        changed = true;
      }
    }
  }
  if (const Json* names = json::find(object, "member_names"); names && names->is_object()) {
    int read = 0;
    for (auto it = names->begin(); it != names->end() && read < kMaxEntriesPerPacket; ++it, ++read) {
      const QString account = fromUtf8(it.key());
      // The name a member goes by is its own word (or that of my other devices, which keep
      // names by this same rule): a member naming another could rename it at my copy.
      if (!named(account) || (account != sender && sender != me) || !it.value().is_string()) continue;
      const std::optional<QString> name = cleanName(fromUtf8(it.value().get_ref<const std::string&>()));
      if (!name) continue;
      QString& kept = _names[groupId][account];
      if (kept != *name) {
        kept = *name;
        changed = true;
      }
    }
  }
  if (changed) {
    // The write is queued before the interface is told, and it happens once however many entries
    // changed.
    _store(groupId);
    s._change().groups = true;
    s._notify();
  }
}

// Clears the time of the last request too, so that if the group comes back its admins can be asked
// at once instead of after the rest of the minute.
void BrindamelServiceGroupDirectory::forget(const QString& groupId) {
  BrindamelService& s = _service;
  _lists.remove(groupId);
  _names.remove(groupId);
  _askedAt.remove(groupId);
  QStringList gone;
  // Ids are gathered while the copies leave memory and their records are removed afterwards, since
  // each waiting copy has its own record in the store, apart from the group's directory record.
  _waiting.removeIf([&](const WaitingCopy& copy) {
    if (_groupOfPacket(copy.packet) != groupId) return false;
    gone.append(copy.id);
    return true;
  });
  for (const QString& id : std::as_const(gone)) _removeStored(id);
  if (const std::shared_ptr<RatchetStore> store = storeOf(s)) {
    s.runInBackground(store->remove(kDirectoryPrefix + groupId), QStringLiteral("[Grupo P2P] Falha ao apagar o grupo: "));
  }
}

std::optional<QString> BrindamelServiceGroupDirectory::nameOf(const QString& groupId, const QString& account) const {
  const auto group = _names.constFind(groupId);
  if (group == _names.cend()) return std::nullopt;
  const auto name = group->constFind(account);
  if (name == group->cend()) return std::nullopt;
  return *name;
}

// Writes the group's whole record anew from memory, replacing the former one. Lists are stored in
// their encoded signed form, which lets load verify them again.
void BrindamelServiceGroupDirectory::_store(const QString& groupId) {
  BrindamelService& s = _service;
  const std::shared_ptr<RatchetStore> store = storeOf(s);
  if (!store) return;
  Json lists = Json::object();
  const QMap<QString, QString> keptLists = _lists.value(groupId);
  for (auto it = keptLists.cbegin(); it != keptLists.cend(); ++it) lists[toUtf8(it.key())] = toUtf8(it.value());
  Json names = Json::object();
  const QMap<QString, QString> keptNames = _names.value(groupId);
  for (auto it = keptNames.cbegin(); it != keptNames.cend(); ++it) names[toUtf8(it.key())] = toUtf8(it.value());
  s.runInBackground(store->write(kDirectoryPrefix + groupId, toJsonText(Json{{"lists", lists}, {"names", names}})),
                    QStringLiteral("[Grupo P2P] Falha ao guardar os membros do grupo: "));
}

// Tries both spellings of the field in turn and gives an empty string when neither holds text. A
// copy without a group still waits, but no admin is asked for its list and forgetting a group does
// not remove it.
QString BrindamelServiceGroupDirectory::_groupOfPacket(const Json& packet) {
  const Json* payload = json::find(packet, "payload");
  if (!payload || !payload->is_object()) return {};
  for (const char* key : {"group_id", "groupId"}) {
    if (const Json* id = json::find(*payload, key); id && id->is_string()) return fromUtf8(id->get<std::string>());
  }
  return {};
}

// The arguments are taken by value because the coroutine outlives the call. The copy joins the
// queue in memory before the first wait, so a list that arrives during the write already finds it.
QCoro::Task<void> BrindamelServiceGroupDirectory::keepUntilListed(QString account, Json packet) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  const QString groupId = _groupOfPacket(packet);
  log(QStringLiteral("[Grupo P2P] Sem lista de dispositivos de ") + account + QStringLiteral("; o pacote ") +
      fromUtf8(packet.value("type", std::string())) + QStringLiteral(" espera por ela."));
  WaitingCopy copy{randomId(), account, packet, s.nowMs(), 0};
  const QString text = toJsonText(Json{{"a", toUtf8(account)}, {"p", packet}, {"t", copy.at}});
  // The size is that of the stored text, with account and time included. load measures the text it
  // reads back in the same way, so the budget means the same after a restart.
  copy.size = text.size();
  _waiting.append(copy);
  qsizetype total = 0;
  for (const WaitingCopy& c : std::as_const(_waiting)) total += c.size;
  QStringList evicted;
  // Both limits are applied by dropping from the front: with 513 copies, one leaves. A copy that
  // alone exceeds 16777216 characters empties the queue and goes as well, which is why its own id
  // is looked for among the evicted before it is written.
  while (!_waiting.isEmpty() && (_waiting.size() > kMaxWaitingCopies || total > kMaxWaitingChars)) {
    const WaitingCopy oldest = _waiting.takeFirst();
    total -= oldest.size;
    evicted.append(oldest.id);
    log(QStringLiteral("[Grupo P2P] Fila de espera por listas cheia: descartando a cópia mais antiga para ") + oldest.account);
  }
  for (const QString& id : std::as_const(evicted)) _removeStored(id);
  if (const std::shared_ptr<RatchetStore> store = storeOf(s); !evicted.contains(copy.id) && store) {
    QCoro::Task<void> writing = store->write(kWaitingPrefix + copy.id, text);
    co_await std::move(writing);
    if (!alive) co_return;
  }
  // The request goes out after the write, so a quick answer finds the copy already stored.
  if (!groupId.isEmpty()) _askFor(groupId);
}

void BrindamelServiceGroupDirectory::_removeStored(const QString& id) {
  const std::shared_ptr<RatchetStore> store = storeOf(_service);
  if (!store) return;
  _service.runInBackground(store->remove(kWaitingPrefix + id), QStringLiteral("[Grupo P2P] "));
}

void BrindamelServiceGroupDirectory::_askFor(const QString& groupId) {
  BrindamelService& s = _service;
  const auto group = s.groupsById.constFind(groupId);
  if (group == s.groupsById.cend() || group->isKicked || !s.identity) return;
  const qint64 now = s.nowMs();
  // Asked at 100000, the group is skipped at 159999 and asked again at 160000. Many copies queued
  // at once for one group therefore cause a single round of requests.
  if (const auto asked = _askedAt.constFind(groupId); asked != _askedAt.cend() && now - *asked < kAskAgainMs) return;
  _askedAt.insert(groupId, now);
  // The admins handed every member the group; their answer carries the lists they hold.
  const QString me = s.accountKey();
  for (const QString& admin : group->adminPubkeys) {
    if (admin == me) continue;
    log(QStringLiteral("[Grupo P2P] Pedindo a ") + admin + QStringLiteral(" as listas de dispositivos do grupo ") + groupId);
    // The lambda captures nothing and takes its data as parameters: parameters are moved into the
    // coroutine's own frame, whereas captures would vanish with the temporary lambda at its first
    // suspension.
    s.runInBackground([](BrindamelServiceProtocol& road, QString to, Json p) -> QCoro::Task<void> {
      co_await road._sendSecure(to, p);
    }(s.protocol(), admin, Json{{"type", "group_sync_request"}, {"group_id", toUtf8(groupId)}}), QString());
  }
}

// The count serves the log line alone. The hand-over covers every account whose list is known, so
// copies an earlier full outbox turned away get another try.
void BrindamelServiceGroupDirectory::listArrived(const QString& account) {
  const auto waiting = std::count_if(_waiting.cbegin(), _waiting.cend(), [&](const WaitingCopy& c) { return c.account == account; });
  if (waiting > 0) {
    log(QStringLiteral("[Grupo P2P] Lista de dispositivos de ") + account +
        QStringLiteral(" chegou; enviando %1 cópia(s) que esperavam.").arg(waiting));
  }
  handOverListed();
}

void BrindamelServiceGroupDirectory::handOverListed() {
  BrindamelService& s = _service;
  QStringList accounts;  // in the order their first copy waited
  for (const WaitingCopy& copy : std::as_const(_waiting)) {
    // An account being handed over is skipped, since a second run beside the first could send the
    // same copy twice and mix up the order.
    if (accounts.contains(copy.account) || _handing.contains(copy.account)) continue;
    if (s.protocol()._deviceListOf(copy.account)) accounts.append(copy.account);
  }
  // A second loop, because a hand-over may remove copies from the waiting list as soon as it
  // starts, which would break an iteration over that list.
  for (const QString& account : std::as_const(accounts)) {
    _handing.insert(account);
    s.runInBackground(_handOver(account), QStringLiteral("[Grupo P2P] "));
  }
}

QCoro::Task<void> BrindamelServiceGroupDirectory::_handOver(QString account) {
  QPointer<BrindamelService> alive(&_service);
  // Frees the account on every way out, exceptions included; left marked, its copies would not be
  // handed over again this session. The set belongs to this object, so it is touched only while
  // the service lives.
  struct Release {
    QPointer<BrindamelService> alive;
    QSet<QString>& handing;
    QString account;
    ~Release() {
      if (alive) handing.remove(account);
    }
  } release{alive, _handing, account};
  // Each copy leaves the waiting room only once the outbox holds it; one at a time, so that a
  // member gets them in the order they were made.
  while (alive && alive->protocol()._deviceListOf(account)) {
    // Searched afresh on each pass, because copies may be added, evicted or forgotten while the
    // previous one was being queued and no iterator survives that.
    const auto next = std::find_if(_waiting.cbegin(), _waiting.cend(), [&](const WaitingCopy& c) { return c.account == account; });
    if (next == _waiting.cend()) co_return;
    // Held by value, since the entry in the list may disappear during the wait below.
    const WaitingCopy copy = *next;
    QCoro::Task<bool> sending = alive->protocol()._sendGroupCopies({account}, copy.packet, std::nullopt);
    const bool queued = co_await std::move(sending);
    if (!alive) co_return;
    if (!queued) {
      log(QStringLiteral("[Grupo P2P] A fila de saída não comporta a cópia para ") + account +
          QStringLiteral("; ela continua esperando."));
      if (alive->outbox) {
        // The callback goes through all accounts again, not just this one, as others may have met
        // the same full outbox. It holds a guarded pointer because it can run after the service is
        // gone.
        alive->outbox->whenRoomIsMade([alive] {
          if (alive) alive->protocol().groupDirectory().handOverListed();
        });
      }
      // Stops at the first refusal. Going on to a smaller, later copy that might fit would deliver
      // it ahead of this one.
      co_return;
    }
    // Evicted meanwhile by newer copies, it is gone from the store already.
    _waiting.removeIf([&](const WaitingCopy& c) { return c.id == copy.id; });
    _removeStored(copy.id);
  }
}

QCoro::Task<void> BrindamelServiceGroupDirectory::load() {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  const std::shared_ptr<RatchetStore> store = storeOf(s);
  // The flag is set only once a store exists, so a call made before the session is active does not
  // use up the single run. Being set before the first wait, it also turns away a second call made
  // during the reads.
  if (!store || _loaded) co_return;
  _loaded = true;
  const QMap<QString, QString> directories = co_await store->readAllWithPrefix(kDirectoryPrefix);
  if (!alive) co_return;
  for (auto it = directories.cbegin(); it != directories.cend(); ++it) {
    const QString groupId = it.key().mid(kDirectoryPrefix.size());
    const std::optional<Json> record = parseJsonObject(it.value());
    if (!record || !s.groupsById.contains(groupId)) continue;
    if (const Json* lists = json::find(*record, "lists"); lists && lists->is_object()) {
      for (auto entry = lists->begin(); entry != lists->end(); ++entry) {
        if (!entry.value().is_string()) continue;
        const QString account = fromUtf8(entry.key());
        // Stored lists pass the same signature check as received ones. One that fails is skipped
        // without harm to the rest of the record.
        const std::optional<SignedDeviceList> list =
            SignedDeviceList::verifyString(s.bridge, fromUtf8(entry.value().get<std::string>()), account);
        if (!list) continue;
        _lists[groupId][account] = list->encode();
        // Hands the list to the protocol part before the waiting copies are looked at, so those
        // whose list was already kept can leave at the end of this start.
        s.protocol()._absorbContactDeviceList(account, *list);
      }
    }
    if (const Json* names = json::find(*record, "names"); names && names->is_object()) {
      for (auto entry = names->begin(); entry != names->end(); ++entry) {
        if (!entry.value().is_string()) continue;
        if (const std::optional<QString> name = cleanName(fromUtf8(entry.value().get<std::string>()))) {
          _names[groupId][fromUtf8(entry.key())] = *name;
        }
      }
    }
  }
  const QMap<QString, QString> waiting = co_await store->readAllWithPrefix(kWaitingPrefix);
  if (!alive) co_return;
  QList<WaitingCopy> restored;
  for (auto it = waiting.cbegin(); it != waiting.cend(); ++it) {
    const std::optional<Json> record = parseJsonObject(it.value());
    const Json* account = record ? json::find(*record, "a") : nullptr;
    const Json* packet = record ? json::find(*record, "p") : nullptr;
    // A record that cannot be read back could not be sent either, so it is deleted and not met
    // again at each start.
    if (!account || !account->is_string() || !packet || !packet->is_object()) {
      _removeStored(it.key().mid(kWaitingPrefix.size()));
      continue;
    }
    restored.append(WaitingCopy{it.key().mid(kWaitingPrefix.size()), fromUtf8(account->get<std::string>()), *packet,
                                json::lenientInteger(*record, "t", 0), it.value().size()});
  }
  // The store's map is ordered by random id, which says nothing about age, so the time of keeping
  // restores the order. A record without a time counts as 0 and goes first.
  std::stable_sort(restored.begin(), restored.end(), [](const WaitingCopy& x, const WaitingCopy& y) { return x.at < y.at; });
  for (WaitingCopy& copy : restored) {
    // A copy kept while the reads above ran is both in memory and in the store; added twice, it
    // would be sent twice.
    if (std::none_of(_waiting.cbegin(), _waiting.cend(), [&](const WaitingCopy& c) { return c.id == copy.id; })) {
      _waiting.append(std::move(copy));
    }
  }
  handOverListed();
}

// Returns the key at once, while the write is still running, so the caller can put it beside the
// message in its waiting room. An empty key means nothing was stored, and the forgetting methods
// accept it.
QString BrindamelServiceGroupDirectory::keepEarlyMessage(const QString& sender, const Json& payload) {
  BrindamelService& s = _service;
  const std::shared_ptr<RatchetStore> store = storeOf(s);
  if (!store) return {};
  const QString key = kEarlyMessagePrefix + randomId();
  // Noted before the write is queued, so restoreEarlyMessages, should it read this record later in
  // the session, leaves it to the room that already holds the message.
  _earlyThisSession.insert(key);
  s.runInBackground(store->write(key, toJsonText(Json{{"s", toUtf8(sender)}, {"p", payload}, {"t", s.nowMs()}})),
                    QStringLiteral("[Grupo P2P] Falha ao guardar mensagem em espera: "));
  return key;
}

void BrindamelServiceGroupDirectory::forgetEarlyMessage(const QString& storedAs) {
  BrindamelService& s = _service;
  const std::shared_ptr<RatchetStore> store = storeOf(s);
  if (storedAs.isEmpty() || !store) return;
  _earlyThisSession.remove(storedAs);
  s.runInBackground(store->remove(storedAs), QStringLiteral("[Grupo P2P] "));
}

void BrindamelServiceGroupDirectory::forgetEarlyMessagesOnceSaved(QStringList storedAs) {
  // Messages kept while there was no store carry an empty key. With no real key left, there is no
  // reason to save the messages.
  storedAs.removeAll(QString());
  if (storedAs.isEmpty()) return;
  // The relay forgot these messages when their copies were kept here: a kill after the copies
  // went and before the messages were saved would lose them. Kept a while longer, a copy is at
  // worst read again at the next start, where the message is known and passed over.
  _service.runInBackground([](BrindamelServiceGroupDirectory& directory, QStringList keys) -> QCoro::Task<void> {
    QPointer<BrindamelService> alive(&directory._service);
    QCoro::Task<bool> saving = directory._service.persistence()._saveMessages();
    const bool saved = co_await std::move(saving);
    // If the save fails the copies stay, and the next start reads them again.
    if (!alive || !saved) co_return;
    for (const QString& key : keys) directory.forgetEarlyMessage(key);
  }(*this, std::move(storedAs)), QString());
}

// Runs once, under the same guard as load. Messages go through the normal handler, so they meet
// the same checks on group, key, membership and duplicates as newly arrived ones.
QCoro::Task<void> BrindamelServiceGroupDirectory::restoreEarlyMessages() {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  const std::shared_ptr<RatchetStore> store = storeOf(s);
  if (!store || _restored) co_return;
  _restored = true;
  const QMap<QString, QString> stored = co_await store->readAllWithPrefix(kEarlyMessagePrefix);
  if (!alive) co_return;
  struct Early {
    QString key;
    QString sender;
    Json payload;
    qint64 at = 0;
  };
  std::vector<Early> early;
  for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
    if (_earlyThisSession.contains(it.key())) continue;  // in a room of this session already
    const std::optional<Json> record = parseJsonObject(it.value());
    const Json* sender = record ? json::find(*record, "s") : nullptr;
    const Json* payload = record ? json::find(*record, "p") : nullptr;
    if (sender && sender->is_string() && payload && payload->is_object()) {
      early.push_back(Early{it.key(), fromUtf8(sender->get<std::string>()), *payload, json::lenientInteger(*record, "t", 0)});
    } else {
      // Neither sender nor payload can be recovered from such a record, so it is removed instead
      // of being tried at each start.
      forgetEarlyMessage(it.key());
    }
  }
  // Senders number their group messages, and the handler takes a jump in the numbers as a gap to
  // repair. Replaying by time kept, instead of by random key, avoids gaps that never existed.
  std::stable_sort(early.begin(), early.end(), [](const Early& x, const Early& y) { return x.at < y.at; });
  // Each is stored again under a new key when it still waits.
  QStringList taken;
  for (const Early& e : early) {
    taken.append(e.key);
    s.groupsPart()._handleGroupMessageReceived(e.sender, e.payload);
  }
  // The old keys go after the loop, when messages that still wait have had their new copies
  // queued, so the old copy is not removed before its replacement is under way.
  forgetEarlyMessagesOnceSaved(std::move(taken));
}

}  // namespace brindamel
