// RatchetManager: this device's end-to-end sessions with other devices.
//
// One set of X3DH-started Double Ratchet sessions per peer device (at most 3, one of them
// current), the signed prekeys that let other devices start sessions with this one, the prekey
// bundles that peers published, and the payloads recently sent in each session so that they can
// be sent again when the peer loses the session. A peer is always a device, named by its X25519
// public key (64 lowercase hex digits).
//
// The library keeps no state: every session is its JSON snapshot, kept here and stored through
// RatchetStore under "ratchet_peer_v1:<peer>"; the prekeys under "ratchet_prekeys_v1".
//
// The "r1" packet: {"type": "r1", "sid", "init": {"spk", "kf"} (while the session is one this
// device started and the peer has not yet answered on it), "m": the ratchet message}.
//
// All operations run on one event loop. Store writes run one at a time in the order they were
// asked for, so a slow store never lets an older state overwrite a newer one.
#pragma once

#include "utils/serial_chain.h"
#include "core/brindamel_ffi.h"
#include "core/strict_json.h"
#include "protocol/ratchet_store.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QCoro/QCoroTask>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace brindamel {

// The payload of a packet that decrypted: the inner packet as a JSON object.
struct RatchetOpened {
  Json payload;
};
// The packet names a session this device does not have and cannot start: the sender must start
// over (the caller answers with a reset request naming `sid`).
struct RatchetNeedsReset {
  QString sid;
};
// The packet is dropped. `reason` is one of "pacote r1 malformado", "X3DH inválido",
// "falha ao iniciar a sessão", "mensagem repetida ou adulterada", "conteúdo ilegível".
struct RatchetFailed {
  QString reason;
};
using RatchetResult = std::variant<RatchetOpened, RatchetNeedsReset, RatchetFailed>;

// One "r1" packet opened ahead, off the manager's thread: the step of session `sid` from the
// state `base` (nullopt: the packet starts the session) to `updated`, and the payload it gave.
// The manager takes the step over only while the session still stands at `base`.
struct RatchetStep {
  QString sid;
  std::optional<QString> base;
  QString updated;
  Json payload;
};

// A copy of the sessions and prekeys with which a worker opens a run of "r1" packets ahead. Each
// packet that opens moves the copy on, so the next packet of its session starts where it ended.
// Touches nothing of the manager: any thread, with a bridge of its own.
class RatchetLookahead {
public:
  // nullopt when the packet does not open from the copy; the manager then decides as usual.
  std::optional<RatchetStep> open(BrindamelFFI& ffi, const QString& peer, const Json& packet);

private:
  friend class RatchetManager;
  struct Prekey {
    qint64 i = 0;
    QString k;
    QString sec;
  };
  QString _x25519SecretHex;
  std::vector<Prekey> _prekeys;
  QHash<QString, QString> _states;  // peer + '|' + sid -> state
};

class RatchetManager {
public:
  // Milliseconds since the epoch.
  using Clock = std::function<qint64()>;
  // The store key of this device's prekeys.
  static constexpr const char* kPrekeysKey = "ratchet_prekeys_v1";

  // `store` must outlive the manager. The keys are this device's (DeviceKeys).
  RatchetManager(BrindamelFFI& ffi, RatchetStore& store, QString deviceSeedHex,
                 QString x25519PublicHex, QString x25519SecretHex);
  ~RatchetManager();
  RatchetManager(const RatchetManager&) = delete;
  RatchetManager& operator=(const RatchetManager&) = delete;

  // Reads the stored state and rotates the signed prekey when it is 7 days old (prekeys older
  // than 30 days are dropped, the newest always kept). Must finish before anything else. Raises
  // on an unreadable prekey record and on a failed key generation or prekey signature
  // (WrongStateError "Falha ao assinar a prekey"); an unreadable peer record is skipped.
  QCoro::Task<void> load();

  // The bundle {"i","k","s"} of the newest prekey, attached to every sealed envelope.
  std::optional<Json> myBundle() const;
  bool canEncryptTo(const QString& peer) const;

  // Takes in a bundle that the peer device `deviceId` sent. Ignored when malformed, older than
  // the known one, equal to it, or not signed by `deviceId`. Stores in the background.
  void observeBundle(const QString& peer, const QString& deviceId, const Json& bundle);
  // Drops the peer's bundle; completes when stored.
  QCoro::Task<void> forgetBundle(QString peer);

  // The "r1" packet of `payload` (a JSON object), starting a session when there is none; nullopt
  // when the peer's bundle is unknown or the library refuses a step. Completes after the peer's
  // state is stored; a store error is raised, and the caller then sends the payload unwrapped.
  QCoro::Task<std::optional<Json>> wrap(QString peer, Json payload);

  // Opens an "r1" packet from `peer`. Changes the state at once, stores in the background, and
  // never raises. `ahead`: the packet as a lookahead opened it, taken over when its session still
  // stands where the lookahead found it.
  RatchetResult unwrap(const QString& peer, const Json& packet, const RatchetStep* ahead = nullptr);

  // A copy of the sessions for opening packets ahead on a worker.
  RatchetLookahead lookahead() const;

  // Drops session `sid` of the peer and gives back, in order, the payloads sent in it during
  // the last 7 days, to be sent again. Completes after the peer's state is stored.
  QCoro::Task<QList<Json>> handleReset(QString peer, QString sid);

  // Test hooks.
  void setClockForTesting(Clock clock) { _clock = std::move(clock); }
  QStringList sessionIdsForTesting(const QString& peer) const;
  std::optional<QString> currentSessionForTesting(const QString& peer) const;
  QList<qint64> prekeyIdsForTesting() const;

private:
  struct Prekey {
    qint64 i = 0;   // the id: creation time in ms, raised so that ids strictly increase
    QString sec;    // X25519 secret key
    QString k;      // X25519 public key
    QString s;      // the device seed's signature over the prekey text
    qint64 t = 0;   // when it was made, ms
  };
  struct Session {
    QString sid;    // the initiator's X3DH ephemeral public key
    QString st;     // the library's snapshot
    QString ini;    // the X25519 key of the device that started it
    bool ok = false;  // the peer has answered on it (always true for sessions the peer started)
    std::optional<qint64> spk;  // the peer prekey a session started here was built on
    std::optional<QString> kf;  // that prekey's key print: the first 16 hex digits of its key
    qint64 used = 0;            // last encryption or decryption, ms
  };
  struct Peer {
    std::optional<Json> b;          // the newest verified bundle
    std::vector<Session> sessions;  // insertion order, at most kMaxSessions
    std::optional<QString> c;       // the current session's sid
  };
  struct Sent {
    QString sid;
    Json payload;
    qint64 at = 0;
  };

  qint64 _now() const;
  QString _prekeyText(const QString& signerX25519, qint64 id, const QString& key) const;
  QCoro::Task<void> _rotatePrekeys();
  static Json _prekeysToJson(const std::vector<Prekey>& prekeys);
  static Json _peerToJson(const Peer& peer);
  static Peer _peerFromJson(const Json& object);
  static Session* _findSession(Peer& peer, const QString& sid);
  void _addSession(Peer& peer, Session session, qint64 time);
  void _chooseCurrent(const QString& peerKey, Peer& peer, const QString& sid, bool isNew);
  RatchetResult _unwrap(const QString& peer, const Json& packet, const RatchetStep* ahead);

  // Queues the write of the peer's state behind every earlier write.
  QCoro::Task<void> _storePeer(QString peer);
  void _storePeerInBackground(const QString& peer);

  BrindamelFFI& _ffi;
  RatchetStore& _store;
  QString _x25519PublicHex;
  QString _x25519SecretHex;
  QString _deviceSeedHex;
  std::vector<Prekey> _prekeys;
  QMap<QString, Peer> _peers;
  QMap<QString, std::deque<Sent>> _sent;
  SerialChain _persistenceChain;
  Clock _clock;
  // Coroutines that resume after the manager is gone check this before touching it.
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace brindamel
