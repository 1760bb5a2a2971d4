/*
 * Keeps, per peer device, the sessions "r1" packets are encrypted in, and this device's own signed
 * prekeys, on which peers start sessions. load() has to run first: it reads and rotates the
 * prekeys, then restores the peers. A bundle taken by observeBundle lets wrap start a session by
 * X3DH; unwrap uses the session a packet's sid names, or builds it from the prekey the packet
 * names. Both replace the session's state with the one the library returns and queue a write of
 * the peer. RatchetLookahead opens packets on copies of the states, and unwrap takes its result
 * over only when it began from the same state.
 */
#include "protocol/ratchet_manager.h"

#include "protocol/key_checks.h"

#include "brindamel_labels.h"

#include <QDateTime>
#include <QDebug>
#include <QCoro/QCoroFuture>

#include <algorithm>

namespace brindamel {

namespace {

// Followed by the peer's X25519 key in hex; load cuts the prefix off again to get that key back.
constexpr auto kPeerPrefix = "ratchet_peer_v1:";
// The rotation runs during load, so these are least ages: a prekey made on day 0 is replaced by
// the first load from day 7 on and dropped by the first load after day 30.
constexpr qint64 kPrekeyRotationMs = 604800LL * 1000;   // 7 days
constexpr qint64 kPrekeyLifetimeMs = 2592000LL * 1000;  // 30 days
constexpr qint64 kResendWindowMs = 604800LL * 1000;     // 7 days
constexpr size_t kMaxSessions = 3;
// Per peer and in memory only: sent payloads are not part of the stored state, so after a restart
// handleReset has nothing to give back.
constexpr size_t kMaxRemembered = 50;
// In hex digits, so the print is the first 8 bytes of the prekey.
constexpr qsizetype kKeyPrintLength = 16;

// The reasons hold accented letters, so they must be read as UTF-8 and not as Latin-1.
QString reason(const char* text) { return QString::fromUtf8(text); }

std::string utf8(const QString& text) { return text.toStdString(); }

// Throws instead of returning an empty text. In load that ends the whole loading for a prekey, but
// costs only the one entry for a peer.
QString requiredText(const Json& object, std::string_view key) {
  const Json* value = jsonMember(object, key);
  auto text = value ? jsonText(*value) : std::nullopt;
  if (!text) {
    throw InvalidArgumentError(QStringLiteral("campo \"%1\" ausente ou inválido")
                                   .arg(QString::fromLatin1(key.data(), qsizetype(key.size()))));
  }
  return std::move(*text);
}

qint64 requiredInt(const Json& object, std::string_view key) {
  const Json* value = jsonMember(object, key);
  auto number = value ? jsonInt64(*value) : std::nullopt;
  if (!number) {
    throw InvalidArgumentError(QStringLiteral("campo \"%1\" ausente ou inválido")
                                   .arg(QString::fromLatin1(key.data(), qsizetype(key.size()))));
  }
  return *number;
}

// The parts of an "r1" packet every opening reads first.
struct R1Packet {
  // The starter's ephemeral public key from X3DH, which serves as the session's id as well.
  QString sid;
  QString m;
  std::optional<qint64> spk;  // "init": the prekey a session it starts was built on
  std::optional<QString> kf;  // and that prekey's key print
};

// Only a missing or malformed "sid" or "m" rejects the packet. Without a readable "spk" it can
// still be opened in a session already held, but can start none.
std::optional<R1Packet> readR1(const Json& packet) {
  const Json* sidValue = jsonMember(packet, "sid");
  const Json* mValue = jsonMember(packet, "m");
  auto sid = sidValue ? jsonText(*sidValue) : std::nullopt;
  auto m = mValue ? jsonText(*mValue) : std::nullopt;
  if (!sid || !m || !m->startsWith(u"c1.")) return std::nullopt;
  R1Packet r1{std::move(*sid), std::move(*m), std::nullopt, std::nullopt};
  const Json* init = jsonMember(packet, "init");
  if (init != nullptr && init->is_object()) {
    if (const Json* spk = jsonMember(*init, "spk")) r1.spk = jsonInt64(*spk);
    if (const Json* kf = jsonMember(*init, "kf"); kf != nullptr && kf->is_string()) r1.kf = jsonText(*kf);
  }
  return r1;
}

// Whether a session the packet starts may be built on this prekey of ours.
bool startsOn(const R1Packet& r1, qint64 prekeyId, const QString& prekeyKey) {
  // The print is optional: without one the id alone decides. With one, a prekey that has the same
  // id but another key is told apart here, and the packet leads to a reset instead of a failed
  // decryption.
  if (!r1.spk || *r1.spk != prekeyId) return false;
  return !r1.kf || *r1.kf == prekeyKey.left(kKeyPrintLength);
}

// The state of the session a packet starts, from its sender's ephemeral key (the sid).
std::variant<QString, RatchetFailed> startSession(BrindamelFFI& ffi, const QString& ownSecret,
                                                  const QString& prekeySecret, const QString& peer,
                                                  const QString& sid) {
  // The answering half of X3DH. The prekey secret is used twice, for the agreement and as the
  // first ratchet key, just as wrap gives the same public prekey to x3dhInitiate and
  // ratchetInitAlice; both sides have to use the same one or their states never match.
  const auto shared = ffi.x3dhRespond(ownSecret, prekeySecret, peer, sid);
  if (!shared) return RatchetFailed{reason("X3DH inválido")};
  const auto initial = ffi.ratchetInitBob(*shared, prekeySecret);
  if (!initial) return RatchetFailed{reason("falha ao iniciar a sessão")};
  return *initial;
}

struct Decrypted {
  QString updated;
  Json payload;
};

// One step of a session: the library's work and the reading of what it gave, the heavy part of
// opening a packet that carries an attachment. Touches nothing but its arguments.
std::variant<Decrypted, RatchetFailed> decryptStep(BrindamelFFI& ffi, const QString& state, const QString& m) {
  // The library takes the message as JSON, so the text is quoted first: c1.abc goes in as
  // "c1.abc".
  const auto answer = ffi.ratchetDecrypt(state, toJsonText(Json(utf8(m))));
  if (!answer) return RatchetFailed{reason("mensagem repetida ou adulterada")};
  const Json* updated = jsonMember(*answer, "updated_session");
  const Json* plaintext = jsonMember(*answer, "plaintext");
  const auto text = plaintext ? jsonText(*plaintext) : std::nullopt;
  auto payload = text ? parseJsonObject(*text) : std::nullopt;
  // The new state is given back only together with a payload that is a JSON object. On anything
  // else both callers keep the state they had.
  if (!payload || updated == nullptr || !updated->is_object()) {
    return RatchetFailed{reason("conteúdo ilegível")};
  }
  return Decrypted{toJsonText(*updated), std::move(*payload)};
}

}  // namespace

// Finds the session among the copied states, or starts it on a copied prekey. step.base records
// the state the work began from, and stays empty for a session started here; _unwrap compares it
// with its own state to decide whether the step still holds.
std::optional<RatchetStep> RatchetLookahead::open(BrindamelFFI& ffi, const QString& peer, const Json& packet) {
  try {
    const std::optional<R1Packet> r1 = readR1(packet);
    if (!r1) return std::nullopt;
    // Has to be formed as lookahead() forms it, or a known session would be taken for a new one.
    const QString key = peer + u'|' + r1->sid;
    RatchetStep step;
    step.sid = r1->sid;
    QString state;
    if (const auto known = _states.constFind(key); known != _states.cend()) {
      step.base = *known;
      state = *known;
    } else {
      const auto prekey = std::find_if(_prekeys.cbegin(), _prekeys.cend(),
                                       [&](const Prekey& p) { return startsOn(*r1, p.i, p.k); });
      if (prekey == _prekeys.cend()) return std::nullopt;
      auto initial = startSession(ffi, _x25519SecretHex, prekey->sec, peer, r1->sid);
      if (!std::holds_alternative<QString>(initial)) return std::nullopt;
      state = std::get<QString>(std::move(initial));
    }
    auto outcome = decryptStep(ffi, state, r1->m);
    // A packet that does not open is left to the manager, which decides on it as on any other.
    if (!std::holds_alternative<Decrypted>(outcome)) return std::nullopt;
    Decrypted& opened = std::get<Decrypted>(outcome);
    step.updated = std::move(opened.updated);
    step.payload = std::move(opened.payload);
    // Lets the next packet of this session go on from here. It is reached only after a successful
    // step, so a packet that does not open leaves the earlier state for the one after it.
    _states.insert(key, step.updated);
    return step;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Nothing is read yet: until load has run there are no prekeys, so myBundle gives none and no
// peer's packet can start a session.
RatchetManager::RatchetManager(BrindamelFFI& ffi, RatchetStore& store, QString deviceSeedHex,
                               QString x25519PublicHex, QString x25519SecretHex)
    : _ffi(ffi),
      _store(store),
      _x25519PublicHex(std::move(x25519PublicHex)),
      _x25519SecretHex(std::move(x25519SecretHex)),
      _deviceSeedHex(std::move(deviceSeedHex)) {}

RatchetManager::~RatchetManager() = default;

// When _clock is set it replaces the system time for the ages of prekeys, sessions and sent
// payloads alike.
qint64 RatchetManager::_now() const {
  return _clock ? _clock() : QDateTime::currentMSecsSinceEpoch();
}

// The text a prekey's signature covers. It binds the prekey to its owner's X25519 key and to its
// id, so a signature cannot be moved to another of either. _rotatePrekeys signs it and
// observeBundle builds it again for the peer: both devices must form it identically, or the check
// fails.
QString RatchetManager::_prekeyText(const QString& signerX25519, qint64 id,
                                    const QString& key) const {
  return QString::fromUtf8(labels::kPrekey.data(), qsizetype(labels::kPrekey.size())) +
         signerX25519 + u':' + QString::number(id) + u':' + key;
}

// --- Loading and prekeys ---

QCoro::Task<void> RatchetManager::load() {
  // The manager may be destroyed while this coroutine waits. The weak pointer tells, and is tested
  // after each wait before a member is touched again.
  const std::weak_ptr<int> alive = _alive;
  _prekeys.clear();
  _peers.clear();

  // Arguments are named before co_await: temporaries inside a co_await expression are not
  // destroyed reliably by every compiler this builds with.
  const QString prekeysKey = QString::fromLatin1(kPrekeysKey);
  const std::optional<QString> stored = co_await _store.read(prekeysKey);
  if (alive.expired()) co_return;
  if (stored) {
    const auto list = parseStrictJson(*stored);
    // Throwing here also keeps _rotatePrekeys from running, which would write a new list over the
    // stored one.
    if (!list || !list->is_array()) {
      throw InvalidArgumentError(QStringLiteral("Prekeys ilegíveis"));
    }
    for (const Json& entry : *list) {
      _prekeys.push_back({requiredInt(entry, "i"), requiredText(entry, "sec"),
                          requiredText(entry, "k"), requiredText(entry, "s"),
                          requiredInt(entry, "t")});
    }
    // The rest of the code takes back() for the newest prekey, so the order by id has to hold.
    std::sort(_prekeys.begin(), _prekeys.end(),
              [](const Prekey& a, const Prekey& b) { return a.i < b.i; });
  }

  co_await _rotatePrekeys();
  if (alive.expired()) co_return;

  const QString prefix = QString::fromLatin1(kPeerPrefix);
  const QMap<QString, QString> peers = co_await _store.readAllWithPrefix(prefix);
  if (alive.expired()) co_return;
  for (auto it = peers.cbegin(); it != peers.cend(); ++it) {
    // Each peer is read by itself, so one damaged entry does not keep the others from loading.
    try {
      const auto object = parseJsonObject(it.value());
      if (!object) throw InvalidArgumentError(QStringLiteral("JSON inválido"));
      _peers.insert(it.key().mid(prefix.size()), _peerFromJson(*object));
    } catch (const std::exception& error) {
      qDebug().noquote() << "[Ratchet] Estado ilegível para " + it.key() + ": " +
                                QString::fromUtf8(error.what());
    }
  }
}

QCoro::Task<void> RatchetManager::_rotatePrekeys() {
  const qint64 now = _now();
  bool changed = false;
  // An empty list counts as due, so from the end of this block on there is at least one prekey and
  // back() may be read.
  if (_prekeys.empty() || now - _prekeys.back().t >= kPrekeyRotationMs) {
    const Json pair = _ffi.generateX25519Keypair();
    Prekey prekey;
    prekey.sec = requiredText(pair, "secret_hex");
    prekey.k = requiredText(pair, "public_hex");
    // The id is the creation time, but above the last id in any case: with a last id of 5000 and
    // the time at 5000 it becomes 5001. Peers ignore a bundle with a lower id than the one they
    // hold, and back() must stay the newest.
    prekey.i = _prekeys.empty() ? now : std::max(now, _prekeys.back().i + 1);
    prekey.t = now;
    const auto signature =
        _ffi.signMessage(_deviceSeedHex, _prekeyText(_x25519PublicHex, prekey.i, prekey.k));
    if (!signature) throw WrongStateError(QStringLiteral("Falha ao assinar a prekey"));
    prekey.s = *signature;
    _prekeys.push_back(std::move(prekey));
    changed = true;
  }
  // Older prekeys stay usable until they expire, so a peer that started a session from an
  // earlier bundle still finds its prekey.
  const qint64 newestId = _prekeys.back().i;
  const auto expired = [&](const Prekey& p) {
    // The newest is kept whatever its age, so the list never becomes empty. A prekey of exactly 30
    // days is still kept.
    return p.i != newestId && now - p.t > kPrekeyLifetimeMs;
  };
  const auto firstExpired = std::remove_if(_prekeys.begin(), _prekeys.end(), expired);
  if (firstExpired != _prekeys.end()) {
    _prekeys.erase(firstExpired, _prekeys.end());
    changed = true;
  }
  if (changed) {
    const QString key = QString::fromLatin1(kPrekeysKey);
    const QString value = toJsonText(_prekeysToJson(_prekeys));
    co_await _store.write(key, value);
  }
}

// The newest prekey without its secret, under the names observeBundle reads at the other end.
std::optional<Json> RatchetManager::myBundle() const {
  if (_prekeys.empty()) return std::nullopt;
  const Prekey& newest = _prekeys.back();
  Json bundle = Json::object();
  bundle["i"] = newest.i;
  bundle["k"] = utf8(newest.k);
  bundle["s"] = utf8(newest.s);
  return bundle;
}

// A session alone is not enough: wrap gives nothing without a bundle, even where it would not need
// to start a session.
bool RatchetManager::canEncryptTo(const QString& peer) const {
  const auto it = _peers.constFind(peer);
  return it != _peers.cend() && it->b.has_value();
}

// --- Bundles ---

void RatchetManager::observeBundle(const QString& peer, const QString& deviceId,
                                   const Json& bundle) {
  // A malformed bundle is dropped without a word. One that is taken does not disturb the current
  // session: its prekey is used when wrap next has to start one.
  const Json* iValue = jsonMember(bundle, "i");
  const std::optional<qint64> idValue = iValue ? jsonInt64(*iValue) : std::nullopt;
  const Json* kValue = jsonMember(bundle, "k");
  const auto key = kValue ? jsonText(*kValue) : std::nullopt;
  const Json* sValue = jsonMember(bundle, "s");
  const auto signature = sValue ? jsonText(*sValue) : std::nullopt;
  if (!idValue || !key || key->size() != 64 || !signature) return;
  const qint64 id = idValue.value_or(0);
  // A prekey of small order would make the agreed secret one anyone can compute.
  if (isSmallOrderKey(*key)) return;

  const auto known = _peers.constFind(peer);
  if (known != _peers.cend() && known->b) {
    const Json* knownI = jsonMember(*known->b, "i");
    // Compared before the signature, so a bundle seen again costs no verification. A lower id is
    // ignored; the same id with another key goes on and replaces the kept one if its signature
    // holds.
    if (const auto knownId = knownI ? jsonInt64(*knownI) : std::nullopt) {
      const Json* knownK = jsonMember(*known->b, "k");
      if (id < *knownId) return;
      if (id == *knownId && knownK && jsonText(*knownK) == key) return;
    }
  }
  if (!_ffi.verifySignature(deviceId, _prekeyText(peer, id, *key), *signature)) {
    qDebug().noquote() << "[Ratchet] Prekey com assinatura inválida de " + peer + ": ignorada";
    return;
  }
  Json kept = Json::object();
  kept["i"] = id;
  kept["k"] = utf8(*key);
  kept["s"] = utf8(*signature);
  // Creates the peer if it was unknown, with a bundle and no session.
  _peers[peer].b = std::move(kept);
  _storePeerInBackground(peer);
}

QCoro::Task<void> RatchetManager::forgetBundle(QString peer) {
  // The sessions stay, so packets from the peer still open, but wrap gives nothing until
  // observeBundle takes a bundle again. The known id goes too, so that one may have a lower id
  // than the one forgotten.
  const auto it = _peers.find(peer);
  if (it == _peers.end() || !it->b) co_return;
  it->b.reset();
  co_await _storePeer(peer);
}

// --- Sessions ---

RatchetManager::Session* RatchetManager::_findSession(Peer& peer, const QString& sid) {
  // The pointer leads into the vector: it holds only until a session is added or erased.
  const auto it = std::find_if(peer.sessions.begin(), peer.sessions.end(),
                               [&](const Session& s) { return s.sid == sid; });
  return it == peer.sessions.end() ? nullptr : &*it;
}

// Adds the session and trims the list to kMaxSessions, sparing both the one just added and the
// current one, which the caller may be about to use.
void RatchetManager::_addSession(Peer& peer, Session session, qint64 time) {
  session.used = time;
  const QString added = session.sid;
  peer.sessions.push_back(std::move(session));
  while (peer.sessions.size() > kMaxSessions) {
    // The least recently used of the others; on a tie, the one that comes last.
    auto victim = peer.sessions.end();
    for (auto it = peer.sessions.begin(); it != peer.sessions.end(); ++it) {
      // With A (current, used at 1), B (2), C (3) and D just added (4), B goes, although A was
      // used longer ago.
      if (it->sid == added || (peer.c && it->sid == *peer.c)) continue;
      if (victim == peer.sessions.end() || it->used <= victim->used) victim = it;
    }
    // Without a candidate the loop has to stop, since erase must not be given end().
    if (victim == peer.sessions.end()) break;
    peer.sessions.erase(victim);
  }
}

void RatchetManager::_chooseCurrent(const QString& peerKey, Peer& peer, const QString& sid,
                                    bool isNew) {
  // Runs after a packet of session `sid` was opened, and decides whether wrap uses that session
  // from now on.
  Session* session = _findSession(peer, sid);
  if (session == nullptr) return;
  // This device started the session and the peer has now written in it, so the peer holds it:
  // "init" need not be sent any more.
  if (session->ini == _x25519PublicHex) {
    session->ok = true;
    peer.c = sid;
    return;
  }
  if (!peer.c) {
    peer.c = sid;
    return;
  }
  // A late packet of an older session the peer started does not pull wrap back to it; only a
  // session new here may take over.
  if (!isNew || *peer.c == sid) return;
  // When both devices start a session with each other at once, both settle on the one that
  // the device with the smaller key started.
  const Session* current = _findSession(peer, *peer.c);
  // With own key 3a… and peer b1…, the peer's key is not smaller, so the own pending session
  // stays; on the other device the same test comes out the other way and it moves to that session
  // too. The session not chosen remains in the list, so packets already sent in it still open.
  // Once the own session is confirmed, a new one from the peer replaces it.
  const bool keepOwnPending = current != nullptr && current->ini == _x25519PublicHex &&
                              !current->ok && !(peerKey < _x25519PublicHex);
  if (!keepOwnPending) peer.c = sid;
}

QCoro::Task<std::optional<Json>> RatchetManager::wrap(QString peer, Json payload) {
  // There is no wait between here and _storePeer, and there must be none: another call could
  // change the map or the session list under the references held, or encrypt from the same state.
  const auto found = _peers.find(peer);
  if (found == _peers.end() || !found->b) co_return std::nullopt;
  Peer& state = *found;
  const qint64 now = _now();

  // The current session is missing before the first message and after handleReset dropped it.
  if (!state.c || _findSession(state, *state.c) == nullptr) {
    const Json* iValue = jsonMember(*state.b, "i");
    const Json* kValue = jsonMember(*state.b, "k");
    const auto spk = iValue ? jsonInt64(*iValue) : std::nullopt;
    const auto prekey = kValue ? jsonText(*kValue) : std::nullopt;
    if (!spk || !prekey) co_return std::nullopt;
    const auto agreement = _ffi.x3dhInitiate(_x25519SecretHex, peer, *prekey);
    if (!agreement) co_return std::nullopt;
    const Json* ek = jsonMember(*agreement, "ek_pub_hex");
    const Json* shared = jsonMember(*agreement, "shared_hex");
    const auto sid = ek ? jsonText(*ek) : std::nullopt;
    const auto sharedHex = shared ? jsonText(*shared) : std::nullopt;
    if (!sid || !sharedHex) co_return std::nullopt;
    const auto initial = _ffi.ratchetInitAlice(*sharedHex, *prekey);
    if (!initial) co_return std::nullopt;
    Session session;
    // As the id is the ephemeral public key, the peer gets what its half of X3DH needs from the
    // packet itself.
    session.sid = *sid;
    session.st = *initial;
    session.ini = _x25519PublicHex;
    session.ok = false;
    // Kept with the session and not read from the bundle later, as a newer bundle may replace it
    // while "init" is still being sent.
    session.spk = *spk;
    session.kf = prekey->left(kKeyPrintLength);
    _addSession(state, std::move(session), now);
    state.c = *sid;
  }

  // Looked up only now because _addSession may have moved the elements. It is never null: the
  // session was found above, or was just added, and the one added is not dropped.
  Session& session = *_findSession(state, *state.c);
  const auto answer = _ffi.ratchetEncrypt(session.st, toJsonText(payload));
  if (!answer) co_return std::nullopt;
  const Json* updated = jsonMember(*answer, "updated_session");
  const Json* message = jsonMember(*answer, "message");
  if (updated == nullptr || !updated->is_object() || message == nullptr || !message->is_string()) {
    co_return std::nullopt;
  }
  // Replaced at once: a second message encrypted from the old state would use the same message key
  // again.
  session.st = toJsonText(*updated);
  session.used = now;

  auto& sent = _sent[peer];
  sent.push_back({session.sid, payload, now});
  while (sent.size() > kMaxRemembered) sent.pop_front();

  Json packet = Json::object();
  packet["type"] = "r1";
  packet["sid"] = utf8(session.sid);
  // Sent with each packet until the peer has answered in the session, since any of them may be the
  // first to arrive.
  if (!session.ok && session.spk) {
    Json init = Json::object();
    init["spk"] = *session.spk;
    init["kf"] = utf8(session.kf.value_or(QString()));
    packet["init"] = std::move(init);
  }
  packet["m"] = *message;

  // The packet is handed over only after the new state is stored. If it went out first and the
  // write was lost, a restart would encrypt the next message from the old state. A failed write
  // raises, and the packet is not returned.
  co_await _storePeer(peer);
  co_return packet;
}

RatchetResult RatchetManager::unwrap(const QString& peer, const Json& packet, const RatchetStep* ahead) {
  try {
    return _unwrap(peer, packet, ahead);
  } catch (const std::exception&) {
    // The library answered something unreadable, or the bridge is gone: the packet is lost
    // either way, and unwrap must not raise.
    return RatchetFailed{reason("mensagem repetida ou adulterada")};
  }
}

// A snapshot by value: later changes in the manager do not reach it. A step worked out from a
// state that is out of date by then is not taken over, and _unwrap opens the packet itself.
RatchetLookahead RatchetManager::lookahead() const {
  RatchetLookahead copy;
  copy._x25519SecretHex = _x25519SecretHex;
  for (const Prekey& p : _prekeys) copy._prekeys.push_back({p.i, p.k, p.sec});
  for (auto peer = _peers.cbegin(); peer != _peers.cend(); ++peer) {
    for (const Session& session : peer->sessions) copy._states.insert(peer.key() + u'|' + session.sid, session.st);
  }
  return copy;
}

RatchetResult RatchetManager::_unwrap(const QString& peerKey, const Json& packet, const RatchetStep* ahead) {
  const std::optional<R1Packet> r1 = readR1(packet);
  if (!r1) return RatchetFailed{reason("pacote r1 malformado")};
  const QString& sid = r1->sid;

  // A peer without an entry gets one here, with no bundle: its packets can be opened although wrap
  // cannot answer it yet.
  Peer& peer = _peers[peerKey];
  const qint64 now = _now();
  Session* known = _findSession(peer, sid);
  // The step worked out ahead is the one this packet takes here only from the same state.
  const bool takeOver = ahead != nullptr && ahead->sid == sid &&
                        (known != nullptr ? ahead->base && *ahead->base == known->st : !ahead->base);
  // Joins the peer only once its first packet has opened, so a packet that fails leaves no
  // half-started session behind.
  Session fresh;
  if (known == nullptr) {
    const auto prekey = std::find_if(_prekeys.begin(), _prekeys.end(),
                                     [&](const Prekey& p) { return r1->spk && p.i == *r1->spk; });
    // The session is unknown and cannot be built: the packet names no prekey, or one that is gone
    // or whose print differs. The sid in the answer is what handleReset needs on the sender's
    // side.
    if (prekey == _prekeys.end() || !startsOn(*r1, prekey->i, prekey->k)) return RatchetNeedsReset{sid};
    // A step taken over already includes the session's start, so X3DH is not run again.
    if (!takeOver) {
      auto initial = startSession(_ffi, _x25519SecretHex, prekey->sec, peerKey, sid);
      if (auto* failed = std::get_if<RatchetFailed>(&initial)) return std::move(*failed);
      fresh.st = std::get<QString>(std::move(initial));
    }
    fresh.sid = sid;
    // The peer started this session and so has it: packets sent back in it need no "init".
    fresh.ok = true;
    fresh.ini = peerKey;
  }

  Decrypted opened;
  if (takeOver) {
    opened = Decrypted{ahead->updated, ahead->payload};
  } else {
    auto outcome = decryptStep(_ffi, known ? known->st : fresh.st, r1->m);
    if (auto* failed = std::get_if<RatchetFailed>(&outcome)) return std::move(*failed);
    opened = std::get<Decrypted>(std::move(outcome));
  }

  // Reached only with an opened packet: a repeated or altered one has returned above and left the
  // session's state as it was.
  if (known != nullptr) {
    known->st = std::move(opened.updated);
    known->used = now;
  } else {
    fresh.st = std::move(opened.updated);
    _addSession(peer, std::move(fresh), now);
  }
  _chooseCurrent(peerKey, peer, sid, /*isNew=*/known == nullptr);
  // unwrap is no coroutine, so it queues the write and returns the payload without knowing how the
  // write ends.
  _storePeerInBackground(peerKey);
  return RatchetOpened{std::move(opened.payload)};
}

QCoro::Task<QList<Json>> RatchetManager::handleReset(QString peer, QString sid) {
  // The peer could not open packets of session `sid`: the session is dropped here, and what was
  // sent in it comes back for the caller to wrap again.
  const auto found = _peers.find(peer);
  if (found == _peers.end()) co_return QList<Json>{};
  auto& sessions = found->sessions;
  sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                [&](const Session& s) { return s.sid == sid; }),
                 sessions.end());
  // With no current session, the next wrap starts a new one from the bundle.
  if (found->c == sid) found->c.reset();

  // Taken before the write is awaited, so a wrap meanwhile cannot be mistaken for an old one.
  const qint64 now = _now();
  QList<Json> resend;
  if (const auto sent = _sent.find(peer); sent != _sent.end()) {
    auto& list = *sent;
    for (const Sent& item : list) {
      // In the order they were sent. A payload of exactly 7 days or more is not given back, yet
      // the erase below forgets it with the rest, so a second reset for the same session yields
      // nothing.
      if (item.sid == sid && now - item.at < kResendWindowMs) resend.append(item.payload);
    }
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Sent& item) { return item.sid == sid; }),
               list.end());
  }
  co_await _storePeer(peer);
  co_return resend;
}

// --- Persistence ---

Json RatchetManager::_prekeysToJson(const std::vector<Prekey>& prekeys) {
  // Includes the secrets, unlike myBundle. The names must stay those load reads, or the stored
  // prekeys become unreadable.
  Json list = Json::array();
  for (const Prekey& p : prekeys) {
    Json entry = Json::object();
    entry["i"] = p.i;
    entry["sec"] = utf8(p.sec);
    entry["k"] = utf8(p.k);
    entry["s"] = utf8(p.s);
    entry["t"] = p.t;
    list.push_back(std::move(entry));
  }
  return list;
}

Json RatchetManager::_peerToJson(const Peer& peer) {
  Json object = Json::object();
  if (peer.b) object["b"] = *peer.b;
  // Written as null when there is none, while other empty optional fields are left out;
  // _peerFromJson reads both forms as none.
  object["c"] = peer.c ? Json(utf8(*peer.c)) : Json(nullptr);
  Json sessions = Json::array();
  for (const Session& s : peer.sessions) {
    Json entry = Json::object();
    entry["sid"] = utf8(s.sid);
    entry["st"] = utf8(s.st);
    entry["ini"] = utf8(s.ini);
    entry["ok"] = s.ok;
    if (s.spk) entry["spk"] = *s.spk;
    if (s.kf) entry["kf"] = utf8(*s.kf);
    entry["used"] = s.used;
    sessions.push_back(std::move(entry));
  }
  object["s"] = std::move(sessions);
  return object;
}

// Throws on a missing or wrongly typed field, and load then skips the whole peer. "c" is not
// compared with the sessions: if it names none of them, wrap starts a new one.
RatchetManager::Peer RatchetManager::_peerFromJson(const Json& object) {
  Peer peer;
  if (const Json* b = jsonMember(object, "b"); b != nullptr && !b->is_null()) {
    if (!b->is_object()) throw InvalidArgumentError(QStringLiteral("campo \"b\" inválido"));
    peer.b = *b;
  }
  if (const Json* c = jsonMember(object, "c"); c != nullptr && !c->is_null()) {
    peer.c = jsonText(*c);
    if (!peer.c) throw InvalidArgumentError(QStringLiteral("campo \"c\" inválido"));
  }
  const Json* sessions = jsonMember(object, "s");
  if (sessions == nullptr || !sessions->is_array()) {
    throw InvalidArgumentError(QStringLiteral("campo \"s\" inválido"));
  }
  for (const Json& entry : *sessions) {
    Session s;
    s.sid = requiredText(entry, "sid");
    s.st = requiredText(entry, "st");
    s.ini = requiredText(entry, "ini");
    const Json* ok = jsonMember(entry, "ok");
    if (ok == nullptr || !ok->is_boolean()) {
      throw InvalidArgumentError(QStringLiteral("campo \"ok\" inválido"));
    }
    s.ok = ok->get<bool>();
    // Missing or null is normal, as for sessions the peer started. Any other wrong type fails, so
    // that no session loses its prekey id unnoticed.
    if (const Json* spk = jsonMember(entry, "spk"); spk != nullptr && !spk->is_null()) {
      s.spk = jsonInt64(*spk);
      if (!s.spk) throw InvalidArgumentError(QStringLiteral("campo \"spk\" inválido"));
    }
    if (const Json* kf = jsonMember(entry, "kf"); kf != nullptr && !kf->is_null()) {
      s.kf = jsonText(*kf);
      if (!s.kf) throw InvalidArgumentError(QStringLiteral("campo \"kf\" inválido"));
    }
    s.used = requiredInt(entry, "used");
    peer.sessions.push_back(std::move(s));
  }
  return peer;
}

QCoro::Task<void> RatchetManager::_storePeer(QString peer) {
  // Used after the wait below, during which the manager may have been destroyed.
  const std::weak_ptr<int> alive = _alive;
  // Whatever happens below, the next write may go once this turn is over.
  const SerialChain::Turn turn = _persistenceChain.take();
  const QFuture<void> previous = turn.previous();
  if (!previous.isFinished()) co_await previous;
  if (alive.expired()) co_return;

  const QString key = QString::fromLatin1(kPeerPrefix) + peer;
  try {
    // The state as it is now, so a change made while this write waited is written too.
    const auto it = _peers.constFind(peer);
    // A peer no longer in memory has its stored state removed as well.
    if (it == _peers.cend()) {
      co_await _store.remove(key);
    } else {
      const QString value = toJsonText(_peerToJson(*it));
      co_await _store.write(key, value);
    }
  } catch (const std::exception& error) {
    // Logged here for every caller, then raised again: wrap, handleReset and forgetBundle pass it
    // on, the background write swallows it.
    qDebug().noquote() << "[Ratchet] Falha ao gravar sessão: " + QString::fromUtf8(error.what());
    throw;
  }
}

// The lambda gets its values as parameters, which the coroutine copies into its frame. Captures
// would die with the lambda object at the end of the statement, while the write may still be
// waiting.
void RatchetManager::_storePeerInBackground(const QString& peer) {
  // Nobody waits for it: its failure was logged by the chain and goes no further.
  [](RatchetManager* self, QString key) -> QCoro::Task<void> {
    try {
      co_await self->_storePeer(key);
    } catch (...) {
    }
  }(this, peer);
}

// --- Test hooks ---

QStringList RatchetManager::sessionIdsForTesting(const QString& peer) const {
  // In the order the sessions were added, not by use; empty for an unknown peer.
  QStringList ids;
  if (const auto it = _peers.constFind(peer); it != _peers.cend()) {
    for (const Session& s : it->sessions) ids.append(s.sid);
  }
  return ids;
}

std::optional<QString> RatchetManager::currentSessionForTesting(const QString& peer) const {
  const auto it = _peers.constFind(peer);
  // None both for an unknown peer and for one without a current session.
  return it == _peers.cend() ? std::nullopt : it->c;
}

QList<qint64> RatchetManager::prekeyIdsForTesting() const {
  // Oldest first, as _prekeys is sorted by id.
  QList<qint64> ids;
  for (const Prekey& p : _prekeys) ids.append(p.i);
  return ids;
}

}  // namespace brindamel
