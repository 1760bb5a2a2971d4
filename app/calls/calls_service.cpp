/*
 * Turns a request for a group room or a one-to-one room into a MeshCall, starts it, and follows it
 * until it has ended and been deleted after a delay. joinGroup and startDirect both go through
 * _build, which collects identity and callbacks from the host, and then _setActive, which ends the
 * previous call before installing the new one. Watches run beside that: room events fill a roster
 * per group, and reconcile moves watches and the active group call when the host names another
 * room. Coroutines that touch members after a wait hold a QPointer to the service and test it
 * first.
 */
#include "calls/calls_service.h"

#include "calls/voice_badge.h"
#include "core/strict_json.h"

#include <QCoro/QCoroTimer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDebug>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <vector>

namespace brindamel {

namespace {

void log(const QString& text) { qInfo().noquote() << text; }

// The people a roster shows, as the screens show them.
bool samePeople(const QList<VoiceBadgeInfo>& a, const QList<VoiceBadgeInfo>& b) {
  // With both end iterators given, lists of different length are unequal. Order counts too, so the
  // same people in another order are reported as a change.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const VoiceBadgeInfo& x, const VoiceBadgeInfo& y) {
    return x.account == y.account && x.deviceId == y.deviceId && x.name == y.name;
  });
}

// The ICE entries of a credential answer: objects with a non-null "urls", handed on unchanged.
QList<QVariantMap> iceEntriesOf(const Json& servers) {
  QList<QVariantMap> entries;
  if (!servers.is_array()) return entries;
  for (const Json& entry : servers) {
    if (!entry.is_object()) continue;
    const auto urls = entry.find("urls");
    if (urls == entry.end() || urls->is_null()) continue;
    // Written out and parsed again to cross from Json to Qt's types; fields beside "urls" travel
    // along.
    entries.append(QJsonDocument::fromJson(QByteArray::fromStdString(entry.dump())).object().toVariantMap());
  }
  return entries;
}

}  // namespace

CallsService::CallsService(std::unique_ptr<CallsHost> host, CallsEnvironment environment, QObject* parent)
    : QObject(parent), _host(std::move(host)), _env(std::move(environment)) {
  // Filled in once, so that calls and watches share one timer source and _openWatch can
  // dereference it unchecked.
  if (_env.timers == nullptr) _env.timers = &qtPushTimers();
}

CallsService::~CallsService() {
  for (auto& [groupId, watch] : _watches) _closeWatch(watch);
  _watches.clear();
  // Cut before the calls are deleted, so that nothing they emit can enter _onActiveChanged while
  // the service is being torn down.
  disconnect(_activeConnection);
  // Calls still waiting for their disposal go with the service: they may use its host.
  qDeleteAll(findChildren<MeshCall*>(Qt::FindDirectChildrenOnly));
}

qint64 CallsService::_now() const { return _env.nowMs ? _env.nowMs() : QDateTime::currentMSecsSinceEpoch(); }

// Silent once dispose() has run: its shutdown still ends the active call, and that end must not
// reach the screens.
void CallsService::_notify() {
  if (!_disposed) emit changed();
}

// Group calls have the key "group_" plus the id, one-to-one calls the bare account of the peer.
// For group "abc" the key must be "group_abc".
bool CallsService::isActiveGroup(const QString& groupId) const {
  return hasLiveCall() && _activeKey == QStringLiteral("group_") + groupId;
}

// Returns null, with nothing created, while the host has no account, device keys or device list.
// The call becomes a child of the service, which deletes it at the latest in its destructor.
MeshCall* CallsService::_build(std::function<bool(const VoiceBadgeInfo&)> rule, bool video, MeshCallKind kind,
                               VoiceRoomSecret secret, QString title, std::function<void()> onOpenedEmptyRoom) {
  const QString account = _host->accountId();
  const auto keys = _host->deviceKeys();
  const auto builtList = _host->myDeviceList();
  if (account.isEmpty() || !keys || !builtList) return nullptr;

  MeshCallConfig config;
  config.bridge = &_host->bridge();
  config.accountId = account;
  config.deviceKeys = *keys;
  // The callbacks keep this plain pointer. It stays valid for them because the destructor deletes
  // the calls before the member that owns the host goes.
  CallsHost* host = _host.get();
  config.myDeviceList = [host, builtList] { return host->myDeviceList().value_or(*builtList); };
  config.secret = std::move(secret);
  config.kind = kind;
  config.title = std::move(title);
  config.myName = [host] { return host->myName(); };
  config.admit = [host, rule = std::move(rule)](const VoiceBadgeInfo& badge) {
    if (!rule(badge)) return false;
    const auto known = host->knownDeviceList(badge.account);
    // Without a known list there is nothing to compare the badge with, so the caller's rule alone
    // decides.
    if (!known) return true;
    if (known->list().r.contains(badge.deviceId)) return false;
    // A device the account removed is refused; one newer than the list we know is let in.
    if (badge.deviceList.list().v < known->list().v && known->list().byId(badge.deviceId) == nullptr) return false;
    return true;
  };
  config.displayName = [host](const QString& account, const QString& name) { return host->displayName(account, name); };
  QPointer<CallsService> self(this);
  config.iceServersProvider = [self]() -> QCoro::Task<QList<QVariantMap>> {
    if (!self) co_return MeshCall::fallbackIceServers();
    co_return co_await self->iceServers();
  };
  config.forceRelay = _host->forceRelay();
  config.onOpenedEmptyRoom = std::move(onOpenedEmptyRoom);
  config.startWithVideo = video;

  MeshCallEnvironment environment;
  environment.stackFactory = _env.stackFactory;
  environment.signalingFactory = _env.signalingFactory;
  environment.timers = _env.timers;
  environment.nowMs = _env.nowMs;
  return new MeshCall(std::move(config), std::move(environment), this);
}

// Installs `call` as the active one and runs its start. The arguments are taken by value because
// the coroutine outlives the caller's statement; an exception from start() is passed on after the
// bookkeeping.
QCoro::Task<void> CallsService::_setActive(MeshCall* call, QString key, QString roomId, std::optional<QString> callId) {
  QPointer<CallsService> self(this);
  QPointer<MeshCall> guard(call);
  log(QStringLiteral("[Chamada] Ativando ") +
      (key.startsWith(QLatin1String("group_")) ? QStringLiteral("sala do grupo") : QStringLiteral("1:1")) +
      QStringLiteral(" (havia ativa: ") + (_active ? QStringLiteral("true") : QStringLiteral("false")) + u')');
  co_await endActive();
  if (!self) {
    // The guard is null when the call already went as a child of the service, and deleting null
    // does nothing.
    delete guard.data();
    co_return;
  }
  if (!guard) co_return;
  // A previous call that has not reported its end yet is forgotten here; it disposes itself.
  if (_active) {
    disconnect(_activeConnection);
    MeshCall* previous = _active;
    _disposeLater(previous);
  }
  _active = call;
  _activeKey = key;
  _callId = callId;
  _roomId = roomId;
  // Connected before start(), so that an end during the start is noticed as well.
  _activeConnection = connect(call, &MeshCall::changed, this, &CallsService::_onActiveChanged);
  _notify();
  // While the call is in this set, _disposeLater postpones its deletion: the coroutine of start()
  // may still be suspended inside it.
  _starting.insert(call);
  // Held until the call has left _starting; otherwise a failed start would keep shutdown waiting
  // up to its limit.
  std::exception_ptr failure;
  try {
    co_await call->start();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  _starting.erase(call);
  // An entry here means that the disposal timer fired during the start and left the deletion to
  // this place.
  if (_disposeAfterStart.erase(call) > 0) {
    // Not yet: whoever placed the call still reads how it ended, right after this returns.
    QTimer::singleShot(0, call, [call] {
      call->dispose();
      call->deleteLater();
    });
  }
  if (failure) std::rethrow_exception(failure);
}

void CallsService::_disposeLater(MeshCall* call) {
  QPointer<CallsService> self(this);
  // The call is the timer's context, so the timer dies with it if something deletes the call
  // sooner.
  QTimer::singleShot(_env.disposeDelay, call, [self, call] {
    // A call may end while its start still waits (for the media engine's first load): it goes
    // once that start has returned, so that the caller still gets the call and how it ended.
    if (self && self->_starting.contains(call)) {
      self->_disposeAfterStart.insert(call);
      return;
    }
    call->dispose();
    call->deleteLater();
  });
}

void CallsService::_onActiveChanged() {
  MeshCall* call = _active;
  if (!call) return;
  log(QStringLiteral("[Chamada] Estado da ativa: ") + toString(call->status()));
  if (call->status() == MeshCallStatus::ended) {
    // The members are cleared before the notice below, so that listeners already find no active
    // call; the object itself lives on for the disposal delay.
    disconnect(_activeConnection);
    _active = nullptr;
    _activeKey.reset();
    _callId.reset();
    _roomId.reset();
    _disposeLater(call);
  }
  _notify();
}

QCoro::Task<void> CallsService::endActive() {
  log(QStringLiteral("[Chamada] endActive (ativa: ") +
      (_active ? toString(_active->status()) : QStringLiteral("null")) + u')');
  // A local guarded copy, because leave() emits changed and _onActiveChanged then clears _active.
  if (QPointer<MeshCall> call = _active) co_await call->leave();
}

QCoro::Task<std::optional<QString>> CallsService::joinGroup(QString groupId, bool camera) {
  if (isActiveGroup(groupId)) co_return std::nullopt;
  auto secret = _host->groupRoom(groupId);
  if (!secret) co_return QStringLiteral("Você não está neste grupo.");
  const auto it = _watches.find(groupId);
  // Without a watch on this group the count is 0, and the limit is left to
  // MeshCall::onRoomConnected.
  const int present = it == _watches.end() ? 0 : int(it->second.roster.people().size());
  if (present > 7) co_return QStringLiteral("A sala está cheia (máximo de 8 pessoas).");
  // The 1 stands for this user. Above the limit the call still starts, but without video.
  const bool withCamera = camera && present + 1 <= MeshCall::kMaxPeopleWithCamera;
  CallsHost* host = _host.get();
  // The rule asks the host each time it runs, so a membership lost after the call began counts at
  // once.
  MeshCall* call = _build([host, groupId](const VoiceBadgeInfo& badge) { return host->isGroupMember(groupId, badge.account); },
                          withCamera, MeshCallKind::group, *secret, _host->groupName(groupId),
                          [host, groupId] { host->announceGroupVoice(groupId); });
  if (!call) co_return QStringLiteral("Conta não carregada.");
  co_await _setActive(call, QStringLiteral("group_") + groupId, secret->roomId, std::nullopt);
  co_return std::nullopt;
}

QCoro::Task<QPointer<MeshCall>> CallsService::startDirect(QString callId, QString peer, QString relayUrl,
                                                          QString channelKey, QString title, bool video) {
  auto secret = VoiceRoomSecret::fromChannelKey(_host->bridge(), channelKey, relayUrl);
  if (!secret) co_return QPointer<MeshCall>();
  MeshCall* call = _build([peer](const VoiceBadgeInfo& badge) { return badge.account == peer; }, video,
                          MeshCallKind::direct, *secret, title);
  if (!call) co_return QPointer<MeshCall>();
  QPointer<MeshCall> guard(call);
  co_await _setActive(call, peer, secret->roomId, callId);
  // Reads null if the call was deleted during the start. A call that merely ended is still handed
  // over, so the caller can read how.
  co_return guard;
}

QCoro::Task<void> CallsService::endDirect(QString callId) {
  // Group calls have no call id, and a late request for a replaced call carries another one;
  // neither matches.
  if (_active && _callId == callId) co_await endActive();
}

// --- Watches ---

void CallsService::watchGroup(const QString& groupId) {
  auto secret = _host->groupRoom(groupId);
  int oldRefs = 0;
  // The same room gets one more holder. If the room changed, the old connection is closed and its
  // holders carry over: 2 holders before give a new watch with 3.
  if (const auto it = _watches.find(groupId); it != _watches.end()) {
    if (secret && it->second.secret.roomId == secret->roomId) {
      it->second.refs += 1;
      return;
    }
    oldRefs = it->second.refs;
    _closeWatch(it->second);
    _watches.erase(it);
  }
  if (!secret) return;
  _openWatch(groupId, *secret, oldRefs + 1);
}

void CallsService::_openWatch(const QString& groupId, VoiceRoomSecret secret, int refs) {
  Watch& watch = _watches[groupId];
  watch.secret = secret;
  watch.refs = refs;
  QPointer<CallsService> self(this);
  const QString roomId = secret.roomId;
  // Each event finds its watch again: the watch may have moved to another room meanwhile.
  const auto current = [self, groupId, roomId]() -> Watch* {
    if (!self) return nullptr;
    const auto it = self->_watches.find(groupId);
    return it == self->_watches.end() || it->second.secret.roomId != roomId ? nullptr : &it->second;
  };
  // Each notice of this service refreshes the whole account's screens: a room event notifies only
  // when the people shown changed (not for a badge refused, a repeated welcome or an empty room
  // dropping).
  VoiceRoomClient::Callbacks callbacks;
  callbacks.onWelcome = [self, current, groupId](const QString&, const QList<VoiceRoomPeer>& peers) {
    // A non-null result also proves that the service is alive, so self needs no test of its own
    // afterwards.
    Watch* watch = current();
    if (!watch) return;
    const QList<VoiceBadgeInfo> before = watch->roster.people();
    watch->roster.clear();
    for (const VoiceRoomPeer& peer : peers) self->_rosterAdd(groupId, peer);
    if (Watch* now = current(); now && !samePeople(before, now->roster.people())) self->_notify();
  };
  callbacks.onJoin = [self, current, groupId](const VoiceRoomPeer& peer) {
    Watch* watch = current();
    if (!watch) return;
    const QList<VoiceBadgeInfo> before = watch->roster.people();
    self->_rosterAdd(groupId, peer);
    if (Watch* now = current(); now && !samePeople(before, now->roster.people())) self->_notify();
  };
  callbacks.onLeave = [self, current](const QString& sid) {
    Watch* watch = current();
    if (!watch) return;
    const QList<VoiceBadgeInfo> before = watch->roster.people();
    if (watch->roster.remove(sid) && !samePeople(before, watch->roster.people())) self->_notify();
  };
  callbacks.onConnection = [self, current](bool connected) {
    Watch* watch = current();
    // Without a connection nobody's presence is known, so the roster is emptied; the next welcome
    // fills it again.
    if (!watch || connected || watch->roster.sessionCount() == 0) return;
    watch->roster.clear();
    self->_notify();
  };
  watch.client = std::make_unique<VoiceRoomClient>(secret.relayUrl, secret.roomId, std::move(callbacks),
                                                   VoiceRoomClient::Mode::watchOnly, *_env.timers);
}

// Takes the client out of the watch, so a second call does nothing. The map entry stays, and
// removing it is up to the caller.
void CallsService::_closeWatch(Watch& watch) {
  if (!watch.client) return;
  VoiceRoomClient* client = watch.client.release();
  client->close();
  // Deleted later (this may run inside one of its callbacks); held by the application meanwhile,
  // so that a quit before the next turn of the loop still deletes it.
  client->setParent(QCoreApplication::instance());
  client->deleteLater();
}

void CallsService::_rosterAdd(const QString& groupId, const VoiceRoomPeer& peer) {
  const auto it = _watches.find(groupId);
  if (it == _watches.end()) return;
  // The badge is opened against this room's secret, this session id and the current time. One that
  // does not open is dropped without a notice.
  const auto badge = VoiceBadge::open(_host->bridge(), peer.badge, it->second.secret, peer.sid, _now());
  if (!badge || !_host->isGroupMember(groupId, badge->account)) return;
  if (const auto known = _host->knownDeviceList(badge->account); known && known->list().r.contains(badge->deviceId)) {
    return;
  }
  it->second.roster.insert(peer.sid, *badge);
}

void CallsService::unwatchGroup(const QString& groupId) {
  const auto it = _watches.find(groupId);
  if (it == _watches.end()) return;
  it->second.refs -= 1;
  if (it->second.refs > 0) return;
  _closeWatch(it->second);
  _watches.erase(it);
}

QList<VoiceBadgeInfo> CallsService::roomPeople(const QString& groupId) const {
  const auto it = _watches.find(groupId);
  return it == _watches.end() ? QList<VoiceBadgeInfo>{} : it->second.roster.people();
}

int CallsService::watchCount(const QString& groupId) const {
  const auto it = _watches.find(groupId);
  return it == _watches.end() ? 0 : it->second.refs;
}

// --- ICE servers ---

QCoro::Task<QList<QVariantMap>> CallsService::iceServers() {
  QPointer<CallsService> self(this);
  if (_iceCache && _now() < _iceExpiryMs) co_return *_iceCache;
  QString base = _host->defaultRelayUrl();
  while (base.endsWith(u'/')) base.chop(1);
  HttpRequest request;
  request.method = HttpMethod::post;
  request.url = QUrl(base + QStringLiteral("/v2/media/turn"));
  request.timeout = kTurnTimeout;
  request.maxBodyBytes = 64 * 1024;
  const HttpResponse response = co_await _http.send(std::move(request));
  if (!self) co_return MeshCall::fallbackIceServers();
  // An earlier answer is preferred to the built-in list even when it is past its expiry. A failed
  // request leaves the cache as it was.
  const auto fallback = [&] { return _iceCache.value_or(MeshCall::fallbackIceServers()); };
  if (!response.status) {
    log(QStringLiteral("[Chamada] Servidores ICE: ") + response.error);
    co_return fallback();
  }
  if (*response.status != 200) co_return fallback();
  Json body;
  try {
    body = Json::parse(response.body.toStdString());
  } catch (const std::exception& error) {
    log(QStringLiteral("[Chamada] Servidores ICE: ") + QString::fromUtf8(error.what()));
    co_return fallback();
  }
  if (!body.is_object()) co_return fallback();
  const QList<QVariantMap> entries = iceEntriesOf(body.contains("iceServers") ? body["iceServers"] : Json());
  if (entries.isEmpty()) co_return fallback();
  qint64 ttl = kDefaultTurnTtlSeconds;
  if (const auto it = body.find("ttl"); it != body.end() && it->is_number()) ttl = it->get<qint64>();
  _iceCache = entries;
  // Renewed ten minutes early, within one minute and one day: a ttl of 3600 is kept for 3000
  // seconds, 300 would give -300 and becomes 60, and 100000 is cut to 86400.
  _iceExpiryMs = _now() + std::clamp<qint64>(ttl - 600, 60, 86400) * 1000;
  co_return entries;
}

// --- Reconcile, UI, shutdown ---

void CallsService::reconcile() {
  // The ids are copied first because the loop erases and reopens entries of the map.
  std::vector<QString> groups;
  for (const auto& [groupId, watch] : _watches) groups.push_back(groupId);
  for (const QString& groupId : groups) {
    const auto it = _watches.find(groupId);
    if (it == _watches.end()) continue;
    const auto secret = _host->groupRoom(groupId);
    if (secret && secret->roomId == it->second.secret.roomId) continue;
    const int refs = it->second.refs;
    _closeWatch(it->second);
    _watches.erase(it);
    if (secret) _openWatch(groupId, *secret, refs);
  }

  if (!hasLiveCall() || !_activeKey || !_activeKey->startsWith(QLatin1String("group_"))) return;
  // Six characters are the length of "group_", so "group_abc" gives "abc".
  const QString groupId = _activeKey->mid(6);
  const auto secret = _host->groupRoom(groupId);
  if (!secret) {
    QCoro::connect(endActive(), this, [] {});
    return;
  }
  // The flag keeps a further reconcile from starting a second rejoin while the first still waits.
  // The camera state is read now, because leave() switches it off.
  if (secret->roomId != _roomId && !_rejoining) {
    _rejoining = true;
    QCoro::connect(_rejoin(groupId, _active->cam()), this, [] {});
  }
}

QCoro::Task<void> CallsService::_rejoin(QString groupId, bool camera) {
  QPointer<CallsService> self(this);
  try {
    co_await endActive();
    if (!self) co_return;
    (void)co_await joinGroup(groupId, camera);
  } catch (const std::exception& error) {
    if (self) log(QStringLiteral("[Chamada] Sala do grupo: ") + QString::fromUtf8(error.what()));
  }
  // Reset after a caught failure too, so that a later change of room can try again.
  if (self) _rejoining = false;
}

void CallsService::attachUi() {
  _uiAttachCount += 1;
  // Posted: a screen may attach while it is being built.
  QTimer::singleShot(0, this, [this] { _notify(); });
}

void CallsService::detachUi() {
  // Stops at zero, so a surplus detach does not eat into a later attach.
  _uiAttachCount = std::max(0, _uiAttachCount - 1);
  QTimer::singleShot(0, this, [this] { _notify(); });
}

QCoro::Task<void> CallsService::shutdown() {
  QPointer<CallsService> self(this);
  for (auto& [groupId, watch] : _watches) _closeWatch(watch);
  _watches.clear();
  co_await endActive();
  // A call still starting (its microphone or camera opening, its media engine loading) can only
  // end once that step returns; at the end of the process nothing would resume it, and it would
  // stay half-made with its pipeline. The service waits for it, bounded for a stuck device.
  QElapsedTimer waited;
  waited.start();
  while (self && !_starting.empty() && std::chrono::milliseconds(waited.elapsed()) < kStartSettleLimit) {
    // Copied as guarded pointers: leave() emits changed, and what follows from that may delete a
    // call or alter the set.
    for (QPointer<MeshCall> call : std::vector<QPointer<MeshCall>>(_starting.begin(), _starting.end())) {
      if (call && call->status() != MeshCallStatus::ended) QCoro::connect(call->leave(), this, [] {});
    }
    co_await QCoro::sleepFor(std::chrono::milliseconds(20));
  }
}

void CallsService::dispose() {
  _disposed = true;
  QCoro::connect(shutdown(), this, [] {});
}

}  // namespace brindamel
