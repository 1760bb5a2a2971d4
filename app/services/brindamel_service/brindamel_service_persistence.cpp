/*
 * Loads an account from storage into the service at start-up, and writes the service's settings,
 * messages, contacts, groups, identity and profile back. The state itself lives in the
 * BrindamelService that `_service` refers to; this class adds only the bookkeeping of message
 * saves and the messages held back from them. The load runs in a fixed order: identity, device
 * keys, replay records, contacts and groups, transport, messages, settings, then relays and calls,
 * because later steps read what earlier ones filled. Most methods are coroutines, so the service
 * may be shut down or destroyed while one is suspended, and the load checks for this after its
 * waits. Saves copy the state before they wait, so later changes need a save of their own.
 */
#include "services/brindamel_service/brindamel_service_persistence.h"

#include "core/errors.h"
#include "protocol/invite_token.h"
#include "protocol/tokens.h"
#include "services/accounts/profile_scope.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_calls.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_pairing.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_sync.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "services/brindamel_service/opened_packet_store.h"
#include "services/key_vault/key_vault_service.h"
#include "utils/startup_trace.h"

#include <QCoro/QCoroFuture>
#include <QDebug>
#include <QPointer>

#include <algorithm>
#include <stdexcept>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

// what() holds UTF-8 bytes, so they are decoded as such; the accents of the Portuguese messages
// depend on it.
QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

// glibc keeps freed memory for later use, so the load's peak (rows, lists moved along) would
// stay resident for good; its free pages go back to the system once the load is over.
void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

const QString kSavedMessages = QString::fromUtf16(kSavedMessagesId);
const QString kGroupPrefix = QString::fromUtf16(kGroupConversationPrefix);

// A mistyped settings value: only its own field keeps what it held.
class SettingsValueError : public std::runtime_error {
 public:
  // The key goes into the text because `_applySettings` logs only what(), and that is how the log
  // tells which field was mistyped.
  explicit SettingsValueError(const std::string& key)
      : std::runtime_error("valor de \"" + key + "\" com tipo inesperado") {}
};

// An absent key gives the fallback, while a present value of another type throws. The difference
// matters to the caller: the first sets the field to its default, the second leaves the field as
// it was.
bool flagOr(const Json& record, const char* key, bool fallback) {
  const Json* value = json::find(record, key);
  if (value == nullptr) return fallback;
  if (!value->is_boolean()) throw SettingsValueError(key);
  return value->get<bool>();
}

// Null means the key is absent, which most callers turn into an empty map; a value that is not an
// object throws instead, before the caller has assigned anything.
const Json* objectOrNull(const Json& record, const char* key) {
  const Json* value = json::find(record, key);
  if (value == nullptr) return nullptr;
  if (!value->is_object()) throw SettingsValueError(key);
  return value;
}

const Json* arrayOrNull(const Json& record, const char* key) {
  const Json* value = json::find(record, key);
  if (value == nullptr) return nullptr;
  if (!value->is_array()) throw SettingsValueError(key);
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start-up load

QCoro::Task<void> BrindamelServicePersistence::_loadPersistedData() {
  BrindamelService& s = _service;
  // `s` is a plain reference and says nothing about the object's life. The QPointer turns null
  // when the service is destroyed, so it has to be tested after a co_await before `s` or a member
  // is touched.
  QPointer<BrindamelService> alive(&s);
  if (s.isShutDown) co_return;
  // A repository that is already set is kept. The ratchet store is built together with it and over
  // its storage, so the two belong to the same database.
  if (!s.repository) {
    s.repository = BrindamelRepository::instance();
    s.ratchetStore = std::make_shared<OrderedRatchetStore>(s.repository->ratchetStore());
  }
  if (!s.profileId) s.profileId = ProfileScope::current();
  if (!s._sessionActive()) co_return;
  // The messages are read and decrypted while the steps before them (and the first screen) run.
  s.repository->prefetchRecentMessages();

  // A failure to read or store the identity ends the load here: without it no later step can work,
  // so the error is kept in `loadError` for the screen and the transport is not started.
  try {
    // Kept in the frame until the service is known to be alive: it may have gone during the read.
    std::optional<BrindamelIdentityData> identity = co_await s.vault().loadIdentity();
    if (!alive) co_return;
    s.identity = std::move(identity);
    if (!s.identity) {
      // No stored identity and none waiting to be stored means a first start. The load ends with
      // `needsSetup`, and loadFinished is emitted so that whoever waits for the load is released.
      if (!s.pendingIdentity) {
        s.needsSetup = true;
        s._notify();
        emit s.loadFinished();
        co_return;
      }
      // The exchange empties `pendingIdentity` as it is taken, so a later load cannot create the
      // account from it again. If storing it throws, the catch below reports that as an identity
      // error.
      s.identity = std::exchange(s.pendingIdentity, std::nullopt);
      s.needsSetup = false;
      co_await s.vault().storeIdentity(*s.identity);
      if (!alive) co_return;
      log(QStringLiteral("[Brindamel] Conta criada e protegida no KeyVault."));
    }
    StartupTrace::mark(QStringLiteral("identidade"));
  } catch (const std::exception& error) {
    if (!alive) co_return;
    s.loadError = QStringLiteral("Não foi possível abrir sua identidade: ") + errorText(error);
    log(QStringLiteral("[Brindamel] ERRO FATAL: ") + *s.loadError);
    s._notify();
    emit s.loadFinished();
    co_return;
  }

  try {
    // Errors from the steps are not fatal, unlike those above: the service goes on with whatever
    // was loaded before the failure.
    co_await _loadSteps();
  } catch (const std::exception& error) {
    // A service shut down meanwhile starts nothing more.
    if (!alive || !s._sessionActive()) co_return;
    log(QStringLiteral("[Brindamel] Erro ao carregar dados persistidos: ") + errorText(error));
    // When the failing step came after the transport start in `_loadSteps`, this is the second
    // call of `_startTransport` in the same load.
    s.protocol()._startTransport();
    s.relay()._startMailboxPolling();
    s.protocol()._startPresenceHeartbeat();
    s.isReady = true;
    s._notify();
  }
  if (alive) emit s.loadFinished();
}

// Runs the steps that need an open identity. An exception that leaves this method reaches
// `_loadPersistedData`, which starts the network parts with what is in memory, or stops quietly
// when the session has ended.
QCoro::Task<void> BrindamelServicePersistence::_loadSteps() {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  // Called after the waits, before the results are put into the service. Throwing unwinds the
  // whole load from any depth, and the catch in `_loadPersistedData` tests the same two conditions
  // and returns without starting anything.
  auto stillHere = [&] {
    if (!alive || !s._sessionActive()) throw WrongStateError(QStringLiteral("Sessão encerrada"));
  };
  BrindamelRepository& repo = s._repo();
  // Holds its own copy of the repository pointer for as long as the load runs, so that the
  // reference `repo` stays valid across the waits even if the service lets go of its own.
  const auto repoKeeper = s.repository;

  // The three values wait in locals until `stillHere` has passed, so a service that went away
  // during the reads is not written to.
  const std::optional<QString> name = co_await repo.loadUsername();
  const std::optional<QString> avatar = co_await repo.loadAvatar();
  const qint64 profileTs = co_await repo.loadProfileTs();
  stillHere();
  s.username = (name && !name->isEmpty()) ? *name : QStringLiteral("Usuário");
  s.avatarBase64 = avatar;
  s.profileTs = profileTs;
  StartupTrace::mark(QStringLiteral("perfil"));

  // Has to come before the ratchet manager, which is built from `deviceKeys`, and before
  // `_initSavedMessages`, which reads the signed device list.
  co_await s.protocol()._initDevice();
  stillHere();
  StartupTrace::mark(QStringLiteral("chaves do aparelho e lista assinada"));

  // The ratchet may fail without ending the load. The manager is handed to the service only after
  // its load succeeded, so a half-loaded one is not left in `ratchetManager`.
  try {
    auto manager = std::make_unique<RatchetManager>(s.bridge, *s.ratchetStore, s.deviceKeys->seedHex,
                                                    s.deviceKeys->x25519PublicHex,
                                                    s.deviceKeys->x25519SecretHex);
    co_await manager->load();
    stillHere();
    s.ratchetManager = std::move(manager);
    StartupTrace::mark(QStringLiteral("ratchet"));
  } catch (const std::exception& error) {
    // This catch also receives what `stillHere` throws inside the try. Checking again throws it
    // anew, so the end of the session is not mistaken for a ratchet failure. The replay step below
    // does the same.
    stillHere();
    log(QStringLiteral("[Ratchet] Indisponível neste início: ") + errorText(error));
  }

  try {
    const QMap<QString, std::int64_t> nonces = co_await repo.loadSeenEnvelopeNonces();
    stillHere();
    for (auto it = nonces.cbegin(); it != nonces.cend(); ++it) {
      // Storage keeps an expiry for each nonce, while `seenNonces` holds the time that lies one
      // window before it: a stored value of T + kNonceWindowMs enters the map as T.
      s.seenNonces.insert(it.key(), it.value() - BrindamelServiceProtocol::kNonceWindowMs);
    }
    co_await s.ratchetStore->loadOpened(s.nowMs() - BrindamelServiceProtocol::kNonceWindowMs);
    stillHere();
  } catch (const std::exception& error) {
    stillHere();
    log(QStringLiteral("[v2] Falha ao carregar o anti-replay persistido: ") + errorText(error));
  }
  StartupTrace::mark(QStringLiteral("anti-replay"));

  // The saved-messages conversation is made before the stored messages arrive, so that its intro
  // stands first and a stored copy of the intro is recognised by its id.
  _initSavedMessages();

  const std::vector<Contact> contacts = co_await repo.loadContacts();
  stillHere();
  bool droppedContact = false;
  for (const Contact& contact : contacts) {
    // A contact whose id is not an account key stays out of memory, and one background save after
    // the loop writes the list without it.
    if (!BrindamelService::isAccountKey(contact.peerId)) {
      droppedContact = true;
      continue;
    }
    s.contactsByKey.insert(contact.peerId, contact);
    _ensureContactConversation(contact);
  }
  // The save waits for the end of the loop because `_saveContacts` copies `contactsByKey` when it
  // is called; started earlier, it would write a list that lacks the contacts not yet reached.
  if (droppedContact) s.runInBackground(_saveContacts(), QString());

  const std::vector<Group> groups = co_await repo.loadGroups();
  stillHere();
  for (const Group& group : groups) {
    s.groupsById.insert(group.id, group);
    _ensureGroupConversation(group);
  }
  co_await s.groupsPart()._loadMembership();
  stillHere();
  // Only now: a packet taken on the direct path must meet the contacts, groups and membership
  // it is judged against, not an empty account.
  s.protocol()._startTransport();
  StartupTrace::mark(QStringLiteral("transporte iniciado"));

  {
    // Moved into the conversations, not copied: the loaded lists go before the load goes on.
    MessagesByConversation messages = co_await repo.loadRecentMessages();
    stillHere();
    for (auto it = messages.begin(); it != messages.end(); ++it) {
      // More than 199 loaded messages are taken as a sign that older ones may remain in storage: a
      // list of 200 sets the flag, a list of 199 does not.
      s.hasOlderByKey.insert(it.key(), it.value().size() > 199);
      _addLoadedMessages(it.key(), std::move(it.value()));
    }
  }
  co_await _loadMessageRequests();
  stillHere();
  StartupTrace::mark(QStringLiteral("contatos, grupos e mensagens"));

  // Has to precede the two `_ensure` calls below, because the stored presence key and invite token
  // come from this record; before it they would look absent and new ones could be made.
  co_await _loadSettings();
  stillHere();

  const bool newKey = _ensurePresenceKey();
  const bool newToken = _ensureInviteToken();
  if (newToken) _syncInviteSettings();

  co_await s.relay()._loadOutbox();
  stillHere();
  co_await s.relay()._ensureMyRelays();
  stillHere();
  StartupTrace::mark(QStringLiteral("configurações, fila e relays"));

  s.relay()._startMailboxPolling();
  // Contacts hear of the key only when this start made it; a key read from the settings is not
  // announced again.
  if (newKey) _announcePresenceKey();
  s.protocol()._startPresenceHeartbeat();

  s.isReady = true;
  _startCalls();
  if (s.settingsDirty) {
    // Cleared before the wait, not after it, so that a change marked while the record is being
    // written is not lost.
    s.settingsDirty = false;
    co_await _saveSettings();
    if (!alive) co_return;
  }
  sendSyncDigestToMyDevices();
  s.protocol()._resendStrandedMessages();
  StartupTrace::done();
  s._notify();
  releaseFreeMemory();
  if (s.removedRemotely) {
    // The removal was taken, and its packet settled, before the program ended; the wipe it
    // started did not finish, so it runs again.
    log(QStringLiteral("[v2] Este aparelho já tinha sido removido da conta. Apagando os dados da conta daqui."));
    emit s.removedFromDeviceRemotely(s.removedAccountDeleted);
  }
}

// ---------------------------------------------------------------------------------------------
// Settings record

QCoro::Task<void> BrindamelServicePersistence::_loadSettings() {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  std::optional<Json> record;
  try {
    record = co_await s._repo().loadSettings();
  } catch (const std::exception&) {
    co_return;  // unreadable: the defaults stay
  }
  if (!alive || !record || !record->is_object()) co_return;
  // The old "radio" entry is looked for in the raw record, since `_applySettings` does not carry
  // it over into the service.
  const Json* notify = json::find(*record, "notify");
  const bool legacyRadio = notify && notify->is_object() && notify->contains("radio");
  _applySettings(*record);
  if (legacyRadio) {
    co_await s._repo().wipeLegacyRadio();
    if (!alive) co_return;
    // Makes `_loadSteps` write the record again. `_settingsRecord` builds "notify" from three keys
    // only, so the old entry disappears with that save.
    s.settingsDirty = true;
  }
}

// The counterpart of `_settingsRecord`: a setting has to be handled in both, since the record is
// saved whole and a key missing there is lost at the next save.
void BrindamelServicePersistence::_applySettings(const Json& record) {
  BrindamelService& s = _service;
  const qint64 now = s.nowMs();
  // Each key is read on its own: a mistyped value is logged and leaves only its own field, so
  // the next whole-record save never resets the keys after it.
  auto read = [](const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& error) {
      log(QStringLiteral("[Brindamel] Falha ao ler as configurações: ") + errorText(error));
    }
  };
  read([&] { s.mailboxEnabled = flagOr(record, "mailbox_enabled", true); });
  read([&] { s.notificationsEnabled = flagOr(record, "notifications_enabled", true); });
  read([&] { s.callsForceRelay = flagOr(record, "calls_force_relay", false); });
  read([&] {
    const Json* value = json::find(record, "notification_preview");
    if (value != nullptr && !value->is_string()) throw SettingsValueError("notification_preview");
    s.notificationPreview = notificationPreviewFromName(
        value ? fromUtf8(value->get_ref<const std::string&>()) : QString());
  });
  read([&] { s.notificationPermissionAsked = flagOr(record, "notification_permission_asked", false); });
  // With "notify" absent or not an object, the three switches keep the values they had, and
  // nothing is logged.
  if (const Json* notify = json::find(record, "notify"); notify && notify->is_object()) {
    read([&] { s.notifyContacts = flagOr(*notify, "contatos", true); });
    read([&] { s.notifyGroups = flagOr(*notify, "grupos", true); });
    read([&] { s.notifyCalls = flagOr(*notify, "chamadas", true); });
  }
  read([&] { s.showOnline = flagOr(record, "show_online", true); });
  read([&] {
    const Json* list = arrayOrNull(record, "muted_conversations");
    // The set is built aside and assigned whole, so an absent key empties the field while a
    // mistyped one throws before the assignment. Entries that are not strings are skipped singly.
    // The other lists and maps below follow the same pattern.
    QSet<QString> muted;
    if (list) {
      for (const Json& entry : *list) {
        if (entry.is_string()) muted.insert(fromUtf8(entry.get_ref<const std::string&>()));
      }
    }
    s.mutedConversations = muted;
  });
  read([&] { s.phraseConfirmed = flagOr(record, "phrase_confirmed", false); });
  read([&] {
    const Json* value = json::find(record, "removed_here");
    // An absent key does not lower `removedRemotely`; reading a record can only raise it.
    if (value == nullptr) return;
    if (!value->is_string()) throw SettingsValueError("removed_here");
    s.removedRemotely = true;
    s.removedAccountDeleted = value->get_ref<const std::string&>() == "account_deleted";
  });
  read([&] {
    const Json* map = objectOrNull(record, "deleted_conversations");
    QMap<QString, qint64> tombstones;
    // The cutoff is 15,552,000 seconds, which is 180 days (15,552,000 / 86,400), turned into
    // milliseconds. A conversation deleted 179 days ago keeps its mark; at exactly 180 days the
    // mark is dropped, since the comparison is strict.
    const qint64 oldest = now - 15552000ll * 1000;
    if (map) {
      for (auto it = map->begin(); it != map->end(); ++it) {
        const auto at = json::integerValue(it.value());
        if (at && *at > oldest) tombstones.insert(fromUtf8(it.key()), *at);
      }
    }
    s.deletedConversations = tombstones;
  });
  read([&] {
    const Json* map = objectOrNull(record, "deleted_accounts");
    QMap<QString, qint64> deleted;
    if (map) {
      for (auto it = map->begin(); it != map->end(); ++it) {
        const auto at = json::integerValue(it.value());
        const QString key = fromUtf8(it.key());
        // Deleted accounts have no age limit, unlike the deleted conversations above; only keys
        // that are not account keys and times that are not integers are left out.
        if (at && BrindamelService::isAccountKey(key)) deleted.insert(key, *at);
      }
    }
    s.deletedAccounts = deleted;
  });
  read([&] {
    const Json* list = arrayOrNull(record, "blocked_accounts");
    QSet<QString> blocked;
    if (list) {
      for (const Json& entry : *list) {
        if (!entry.is_string()) continue;
        const QString key = fromUtf8(entry.get_ref<const std::string&>());
        if (BrindamelService::isAccountKey(key)) blocked.insert(key);
      }
    }
    s.blocked = blocked;
  });
  read([&] {
    const Json* invite = objectOrNull(record, "invite");
    if (!invite) return;
    // A token that fails the check leaves `inviteToken` as it was, but the times and the
    // contacts-only choice are still read from the same object.
    if (const Json* k = json::find(*invite, "k"); k && InviteToken::isValid(*k)) {
      s.inviteToken = fromUtf8(k->get_ref<const std::string&>());
    }
    s.inviteTs = json::lenientInteger(*invite, "ts", 0);
    const Json* co = json::find(*invite, "co");
    // Anything but a boolean true counts as false here, without the exception that `flagOr` would
    // throw.
    s.contactsOnly = co && co->is_boolean() && co->get<bool>();
    s.contactsOnlyTs = json::lenientInteger(*invite, "cots", 0);
  });
  read([&] {
    const Json* presence = objectOrNull(record, "presence_key");
    if (!presence) return;
    const Json* k = json::find(*presence, "k");
    // Key and time are taken together or not at all: returning here keeps the time of a rejected
    // key from being attached to another key.
    if (!k || !PresenceToken::isValidKey(*k)) return;
    s.presenceKey = fromUtf8(k->get_ref<const std::string&>());
    s.presenceKeyTs = json::lenientInteger(*presence, "ts", 0);
  });
  read([&] {
    const Json* map = objectOrNull(record, "relay_grace");
    QMap<QString, qint64> grace;
    if (map) {
      for (auto it = map->begin(); it != map->end(); ++it) {
        if (const auto at = json::integerValue(it.value())) grace.insert(fromUtf8(it.key()), *at);
      }
    }
    s.relayGrace = grace;
  });
}

// Several fields are written only when they differ from the default that `_applySettings` gives an
// absent key. With `showOnline` true, for instance, "show_online" is left out and reads back as
// true. A default therefore has to be changed in both methods at once.
Json BrindamelServicePersistence::_settingsRecord() const {
  const BrindamelService& s = _service;
  Json record = Json::object();
  record["mailbox_enabled"] = s.mailboxEnabled;
  record["notifications_enabled"] = s.notificationsEnabled;
  record["notification_preview"] = std::string(toString(s.notificationPreview));
  if (s.notificationPermissionAsked) record["notification_permission_asked"] = true;
  if (!s.showOnline) record["show_online"] = false;
  if (s.callsForceRelay) record["calls_force_relay"] = true;
  record["notify"] = Json{{"contatos", s.notifyContacts}, {"grupos", s.notifyGroups},
                          {"chamadas", s.notifyCalls}};
  if (!s.mutedConversations.isEmpty()) {
    QStringList muted(s.mutedConversations.cbegin(), s.mutedConversations.cend());
    // A QSet has no fixed order; sorting makes the same set give the same record each time. The
    // blocked accounts are sorted for the same reason.
    muted.sort();
    record["muted_conversations"] = json::textArray(muted);
  }
  auto timeMap = [](const QMap<QString, qint64>& map) {
    Json object = Json::object();
    for (auto it = map.cbegin(); it != map.cend(); ++it) object[toUtf8(it.key())] = it.value();
    return object;
  };
  if (!s.relayGrace.isEmpty()) record["relay_grace"] = timeMap(s.relayGrace);
  if (!s.deletedConversations.isEmpty()) record["deleted_conversations"] = timeMap(s.deletedConversations);
  if (s.phraseConfirmed) record["phrase_confirmed"] = true;
  // Kept until the account's data is gone, so that a kill before the wipe ends still wipes.
  if (s.removedRemotely) record["removed_here"] = s.removedAccountDeleted ? "account_deleted" : "revoked";
  if (!s.blocked.isEmpty()) {
    QStringList blocked(s.blocked.cbegin(), s.blocked.cend());
    blocked.sort();
    record["blocked_accounts"] = json::textArray(blocked);
  }
  if (!s.deletedAccounts.isEmpty()) record["deleted_accounts"] = timeMap(s.deletedAccounts);
  if (s.presenceKey) {
    record["presence_key"] = Json{{"k", toUtf8(*s.presenceKey)}, {"ts", s.presenceKeyTs}};
  }
  // Written even without a token, because the contacts-only choice and the two times have to
  // survive on their own.
  Json invite = Json::object();
  if (s.inviteToken) invite["k"] = toUtf8(*s.inviteToken);
  invite["ts"] = s.inviteTs;
  invite["co"] = s.contactsOnly;
  invite["cots"] = s.contactsOnlyTs;
  record["invite"] = invite;
  return record;
}

// The record is built before the wait, so it holds the settings as they were at the call. A failed
// write is logged and not thrown, and the caller gets no sign of it.
QCoro::Task<void> BrindamelServicePersistence::_saveSettings() {
  BrindamelService& s = _service;
  if (!s._sessionActive()) co_return;
  const auto repo = s.repository;
  try {
    co_await repo->saveSettings(_settingsRecord());
  } catch (const std::exception& error) {
    log(QStringLiteral("[Brindamel] Falha ao salvar as configurações: ") + errorText(error));
  }
}

// ---------------------------------------------------------------------------------------------
// Saves

QCoro::Task<bool> BrindamelServicePersistence::_saveMessages() {
  BrindamelService& s = _service;
  if (!s.identity || !s._sessionActive()) co_return false;
  std::shared_ptr<QPromise<bool>> waitFor;
  // The first call starts a run; calls made during it share one queued promise. If A starts a run
  // and B and C arrive while it writes, B and C wait for the same second run, so three calls cost
  // two writes. They cannot share A's result, because its snapshot may lack their changes.
  if (!_runningSave) {
    waitFor = std::make_shared<QPromise<bool>>();
    waitFor->start();
    _startSaveRun(waitFor);
  } else {
    if (!_queuedSave) {
      _queuedSave = std::make_shared<QPromise<bool>>();
      _queuedSave->start();
    }
    waitFor = _queuedSave;
  }
  // The future comes from the promise held here, not from the members: the run may already have
  // finished and cleared `_runningSave` by now.
  QFuture<bool> done = waitFor->future();
  co_await done;
  co_return done.result();
}

void BrindamelServicePersistence::_startSaveRun(std::shared_ptr<QPromise<bool>> promise) {
  // Set before the task is made. A QCoro task begins to run at once and may finish without
  // waiting, clearing this member; set afterwards, it would stay set and later saves would queue
  // behind a run that has ended.
  _runningSave = promise;
  ++_saveRuns;
  _service.runInBackground(_runMessagesSave(std::move(promise)), QString());
}

QCoro::Task<void> BrindamelServicePersistence::_runMessagesSave(std::shared_ptr<QPromise<bool>> promise) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  bool ok = false;
  // The snapshot is taken now; changes made while this run writes wait for the queued run.
  MessagesByConversation snapshot = _messagesSnapshot();
  const auto repo = s.repository;
  if (repo && s._sessionActive()) {
    try {
      if (_failSavesForTesting) throw std::runtime_error("disco cheio");
      co_await repo->syncMessages(std::move(snapshot));
      ok = true;
    } catch (const std::exception& error) {
      log(QStringLiteral("[Brindamel] Falha ao salvar mensagens: ") + errorText(error));
    }
  }
  // Answered before the check for `alive`, and through the frame's own promise, so that callers
  // waiting on the save are released even when the service is gone.
  promise->addResult(ok);
  promise->finish();
  if (!alive) co_return;
  // From here on only a living service is touched. The running slot is emptied first, then the
  // queued promise moves into it, which leaves the queue free for calls made during the next run.
  _runningSave.reset();
  if (_queuedSave) {
    auto next = std::exchange(_queuedSave, nullptr);
    if (s.identity && s._sessionActive()) {
      _startSaveRun(std::move(next));
    } else {
      // Without a session the queued run does not start, but its callers are told false; otherwise
      // they would wait forever.
      next->addResult(false);
      next->finish();
    }
  }
}

// Copies the messages of every conversation except those held back. A conversation whose messages
// are all held back still appears, with an empty list.
MessagesByConversation BrindamelServicePersistence::_messagesSnapshot() const {
  MessagesByConversation snapshot;
  for (auto it = _service.conversationsByKey.cbegin(); it != _service.conversationsByKey.cend(); ++it) {
    const auto held = _heldBack.constFind(it.key());
    if (held == _heldBack.cend()) {
      snapshot.insert(it.key(), it->messages);
      continue;
    }
    std::vector<Message> kept;
    kept.reserve(it->messages.size());
    for (const Message& message : it->messages) {
      if (!held->contains(message.id)) kept.push_back(message);
    }
    snapshot.insert(it.key(), std::move(kept));
  }
  return snapshot;
}

void BrindamelServicePersistence::holdBackFromSaves(const QString& conversationKey, const QString& messageId) {
  _heldBack[conversationKey].insert(messageId);
}

void BrindamelServicePersistence::releaseToSaves(const QString& conversationKey, const QString& messageId) {
  const auto held = _heldBack.find(conversationKey);
  if (held == _heldBack.end()) return;
  held->remove(messageId);
  // Empty sets are removed because `holdsBack()` without arguments only asks whether the map has
  // entries; one left behind would make it answer true for good.
  if (held->isEmpty()) _heldBack.erase(held);
}

QCoro::Task<void> BrindamelServicePersistence::_saveContacts() {
  BrindamelService& s = _service;
  if (!s.identity || !s._sessionActive()) co_return;
  const auto repo = s.repository;
  std::vector<Contact> contacts(s.contactsByKey.cbegin(), s.contactsByKey.cend());
  try {
    co_await repo->syncContacts(std::move(contacts));
  } catch (const std::exception& error) {
    log(QStringLiteral("[Brindamel] Falha ao salvar contatos: ") + errorText(error));
  }
}

// Drops the result of `_trySaveGroups`, which has already logged a failure; a caller that must
// know whether the groups were written calls that one directly.
QCoro::Task<void> BrindamelServicePersistence::_saveGroups(std::optional<std::pair<QString, qint64>> handled) {
  QCoro::Task<bool> saving = _trySaveGroups(std::move(handled));
  co_await std::move(saving);
}

QCoro::Task<bool> BrindamelServicePersistence::_trySaveGroups(std::optional<std::pair<QString, qint64>> handled) {
  BrindamelService& s = _service;
  if (!s.identity || !s._sessionActive()) co_return false;
  const auto repo = s.repository;
  std::vector<Group> groups(s.groupsById.cbegin(), s.groupsById.cend());
  std::vector<std::pair<QString, std::int64_t>> seen;
  if (handled) seen.push_back(*handled);
  try {
    auto syncing = repo->syncGroups(std::move(groups), std::move(seen));
    co_await std::move(syncing);
  } catch (const std::exception& error) {
    log(QStringLiteral("[Brindamel] Falha ao salvar grupos: ") + errorText(error));
    co_return false;
  }
  co_return true;
}

// Unlike the other saves here, this one does not catch: an error from the vault reaches the
// caller.
QCoro::Task<void> BrindamelServicePersistence::_saveIdentity() {
  BrindamelService& s = _service;
  if (!s.identity || !s._sessionActive()) co_return;
  co_await s.vault().storeIdentity(*s.identity);
}

// ---------------------------------------------------------------------------------------------
// Conversations in memory

void BrindamelServicePersistence::_initSavedMessages() {
  BrindamelService& s = _service;
  if (!s.identity || s.conversationsByKey.contains(kSavedMessages)) return;
  Conversation saved;
  saved.id = kSavedMessages;
  saved.name = QStringLiteral("Mensagens Salvas");
  saved.peer = s.identity->publicId;
  saved.isPinned = true;
  // The intro stands at the account's beginning, the same at every start and on every device:
  // when its first device joined the signed list (now, for a list that names no time).
  qint64 accountStartMs = 0;
  if (s.myDeviceList) {
    for (const DeviceInfo& device : s.myDeviceList->list().d) {
      // Picks the earliest positive join time: 0, 500 and 300 give 300, as 0 counts as not given.
      if (device.t > 0 && (accountStartMs == 0 || device.t < accountStartMs)) accountStartMs = device.t;
    }
  }
  const TimePoint created = fromMillis(accountStartMs > 0 ? accountStartMs : s.nowMs());
  // The id is fixed, so when storage also holds this message `_addLoadedMessages` sees the id as
  // present and does not add a second intro.
  saved.messages.emplace_back(QStringLiteral("saved_intro"), kSavedMessages, s.identity->publicId,
                              kSavedIntroText, created, /*isMine=*/false, MessageStatus::read);
  s.conversationsByKey.insert(kSavedMessages, std::move(saved));
}

// An existing conversation gets only its picture refreshed, to the point of clearing it when the
// contact has none; its name and messages are left alone.
void BrindamelServicePersistence::_ensureContactConversation(const Contact& contact) {
  BrindamelService& s = _service;
  auto it = s.conversationsByKey.find(contact.peerId);
  if (it == s.conversationsByKey.end()) {
    Conversation conversation;
    conversation.id = contact.peerId;
    conversation.name = contact.displayName();
    conversation.peer = contact.peerId;
    conversation.avatarBase64 = contact.avatarBase64;
    s.conversationsByKey.insert(contact.peerId, std::move(conversation));
  } else {
    it->avatarBase64 = contact.avatarBase64;
  }
}

void BrindamelServicePersistence::_ensureGroupConversation(const Group& group) {
  BrindamelService& s = _service;
  // The prefix keeps group conversations apart from contact ones in the same map, whose keys are
  // bare account keys. `_addLoadedMessages` cuts it off again to find the group id.
  const QString key = kGroupPrefix + group.id;
  auto it = s.conversationsByKey.find(key);
  if (it == s.conversationsByKey.end()) {
    Conversation conversation;
    conversation.id = key;
    conversation.name = group.name;
    conversation.peer = key;
    conversation.isGroup = true;
    conversation.groupId = group.id;
    conversation.avatarBase64 = group.imageBase64;
    s.conversationsByKey.insert(key, std::move(conversation));
  } else {
    it->avatarBase64 = group.imageBase64;
  }
}

// The key may belong to nobody known, for example a sender who is not a contact. The name is then
// sought in order: known group, contact, saved messages, and last the name given to strangers.
void BrindamelServicePersistence::_addLoadedMessages(const QString& key, std::vector<Message> messages) {
  BrindamelService& s = _service;
  auto it = s.conversationsByKey.find(key);
  if (it == s.conversationsByKey.end()) {
    Conversation conversation;
    conversation.id = key;
    conversation.peer = key;
    const bool isGroupKey = key.startsWith(kGroupPrefix);
    const QString groupId = isGroupKey ? key.mid(kGroupPrefix.size()) : QString();
    if (isGroupKey && s.groupsById.contains(groupId)) {
      conversation.name = s.groupsById.value(groupId).name;
      conversation.avatarBase64 = s.groupsById.value(groupId).imageBase64;
    } else if (s.contactsByKey.contains(key)) {
      conversation.name = s.contactsByKey.value(key).displayName();
      conversation.avatarBase64 = s.contactsByKey.value(key).avatarBase64;
    } else if (key == kSavedMessages) {
      conversation.name = QStringLiteral("Mensagens Salvas");
    } else {
      conversation.name = _strangerName(key);
    }
    conversation.isPinned = key == kSavedMessages;
    // Depends on the prefix alone, so messages of a group that is not in `groupsById` still land
    // in a group conversation.
    if (isGroupKey) {
      conversation.isGroup = true;
      conversation.groupId = groupId;
    }
    it = s.conversationsByKey.insert(key, std::move(conversation));
  }
  std::vector<Message>& held = it->messages;
  QSet<QString> ids;
  ids.reserve(static_cast<qsizetype>(held.size() + messages.size()));
  for (const Message& message : held) ids.insert(message.id);
  if (held.empty()) {
    // The usual case at start-up: the list is taken whole when no id repeats.
    const bool unique = std::all_of(messages.cbegin(), messages.cend(), [&ids](const Message& message) {
      if (ids.contains(message.id)) return false;
      ids.insert(message.id);
      return true;
    });
    if (unique) {
      held = std::move(messages);
      return;
    }
    // The check above stored ids until it met a repeat. For ids a, b, a it stops with a and b
    // stored; without this clearing the loop below would skip all three messages instead of
    // keeping a and b.
    ids.clear();
  }
  held.reserve(held.size() + messages.size());
  for (Message& message : messages) {
    if (ids.contains(message.id)) continue;
    ids.insert(message.id);
    held.push_back(std::move(message));
  }
}

// ---------------------------------------------------------------------------------------------
// Profiles

void BrindamelServicePersistence::_applyContactProfile(QString account, std::optional<QString> avatar,
                                                       qint64 ts, std::optional<QString> name) {
  BrindamelService& s = _service;
  auto contact = s.contactsByKey.find(account);
  if (contact == s.contactsByKey.end()) return;
  // The contact itself decides, from the time given, whether the profile is taken; when it reports
  // no change, nothing is saved or shown.
  if (!contact->applyProfile(avatar, name, ts)) return;
  auto conversation = s.conversationsByKey.find(account);
  if (conversation != s.conversationsByKey.end()) {
    conversation->name = contact->displayName();
    // A contact without a picture leaves the conversation's current one in place, unlike
    // `_ensureContactConversation`.
    if (contact->avatarBase64) conversation->avatarBase64 = contact->avatarBase64;
  }
  s.runInBackground(_saveContacts(), QString());
  // The parts that changed are marked before `_notify`, so that listeners find them set.
  s._change().contacts = true;
  s._change().touchConversation(account);
  s._notify();
}

QCoro::Task<void> BrindamelServicePersistence::updateMyProfile(QString name,
                                                               std::optional<QString> avatarBase64) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  const qint64 ts = s.nowMs();
  // Runs first because the packets below are built from the fields it sets, with the name trimmed
  // or defaulted. The same `ts` goes into storage, to my devices and to contacts.
  co_await _applyProfile(name, avatarBase64, ts);
  if (!alive) co_return;
  Json data = Json{{"username", toUtf8(s.username)}};
  if (s.avatarBase64) data["avatar"] = toUtf8(*s.avatarBase64);
  data["ts"] = ts;
  // The lambda captures nothing and takes its values as parameters on purpose: a coroutine copies
  // its parameters into its frame, while captures would die with the temporary lambda at the end
  // of this statement.
  s.runInBackground([](BrindamelServicePersistence& self, QString kind, Json payload) -> QCoro::Task<void> {
    co_await self._syncToMyDevices(kind, payload);
  }(*this, QStringLiteral("profile"), data), QString());
  _broadcastProfile();
  s.protocol()._sendPresenceHeartbeat();
}

QCoro::Task<void> BrindamelServicePersistence::_applyProfile(QString name, std::optional<QString> avatar,
                                                             qint64 ts) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  name = name.trimmed();
  if (name.isEmpty()) name = QStringLiteral("Usuário");
  s.username = name;
  s.avatarBase64 = avatar;
  s.profileTs = ts;
  // Memory already holds the new profile here, so a failed save is only logged; the change stays
  // visible for this session.
  try {
    BrindamelRepository& repo = s._repo();
    const auto keeper = s.repository;
    co_await repo.saveProfile(avatar, name);
    co_await repo.saveProfileTs(ts);
  } catch (const std::exception& error) {
    log(QStringLiteral("[Sync] Falha ao salvar o perfil: ") + errorText(error));
  }
  if (!alive) co_return;
  s._change().settings = true;
  s._notify();
}

Json BrindamelServicePersistence::_profilePacket(bool withAvatar) const {
  const BrindamelService& s = _service;
  Json packet = Json{{"type", "profile"}, {"username", toUtf8(s.username)}};
  // Without a picture the field is left out rather than sent empty, as in `updateMyProfile`.
  if (withAvatar && s.avatarBase64) packet["avatar"] = toUtf8(*s.avatarBase64);
  packet["ts"] = s.profileTs;
  if (s.presenceKey) packet["pk"] = toUtf8(*s.presenceKey);
  return packet;
}

void BrindamelServicePersistence::_broadcastProfile() {
  BrindamelService& s = _service;
  const Json packet = _profilePacket();
  for (const Contact& contact : s.contactsByKey) {
    // Left out are contacts whose device list is not known yet, my own account, which
    // `_syncToMyDevices` serves, and blocked accounts.
    if (!contact.deviceListJson || contact.peerId == s.accountKey() || s.blocked.contains(contact.peerId)) {
      continue;
    }
    s.runInBackground([](BrindamelServiceProtocol& road, QString to, Json p) -> QCoro::Task<void> {
      co_await road._sendSecure(to, p);
    }(s.protocol(), contact.peerId, packet), QString());
  }
}

QCoro::Task<bool> BrindamelServicePersistence::_syncToMyDevices(QString kind, Json data) {
  BrindamelService& s = _service;
  if (!s.identity || !s.myDeviceList) co_return false;
  // The kind's fields stand beside "type" and "what", as my other devices read them.
  Json packet = Json{{"type", "sync"}, {"what", toUtf8(kind)}};
  // The fields are assigned after "type" and "what", so `data` must not use those two names: it
  // would overwrite them.
  for (auto it = data.begin(); it != data.end(); ++it) packet[it.key()] = it.value();
  // Also while this is the only listed device: one being handed the account is not listed yet.
  s.pairing()._noteAccountChange(packet);
  // One entry in the list is this device itself, so there is nobody to send to and the answer is
  // false.
  if (s.myDeviceList->list().d.size() < 2) co_return false;
  co_return co_await _service.protocol()._sendToMyOtherDevices(std::move(packet));
}

// ---------------------------------------------------------------------------------------------
// Seams

QCoro::Task<void> BrindamelServicePersistence::_loadMessageRequests() {
  co_await _service.requests()._loadMessageRequests();
}

bool BrindamelServicePersistence::_ensurePresenceKey() { return _service.requests()._ensurePresenceKey(); }

bool BrindamelServicePersistence::_ensureInviteToken() { return _service.requests()._ensureInviteToken(); }

void BrindamelServicePersistence::_syncInviteSettings() { _service.requests()._syncInviteSettings(); }

void BrindamelServicePersistence::_announcePresenceKey() { _service.requests()._announcePresenceKey(); }

void BrindamelServicePersistence::sendSyncDigestToMyDevices() { _service.sync().sendSyncDigestToMyDevices(); }

void BrindamelServicePersistence::_startCalls() {
  // Set even when there is no calls part yet, so the flag records that the load reached this point
  // and not that calls are running.
  _service.callsStarted = true;
  if (AccountCalls* calls = _service.callsPart()) calls->startCalls();
}

QString BrindamelServicePersistence::_strangerName(const QString& accountKey) const {
  return _service.requests()._strangerName(accountKey);
}

}  // namespace brindamel
