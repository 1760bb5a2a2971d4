// CallsService: the calls of one account. It owns at most one active call, builds the calls of
// one-to-one rooms and group rooms, keeps watch-only connections to group rooms (who is in a
// group's voice room), fetches and caches the ICE servers with TURN credentials from the default
// relay, and follows group changes (membership, key rotation) while a call or a watch is open.
// It reaches the account only through its host.
#pragma once

#include "calls/mesh_call.h"
#include "calls/voice_room_client.h"
#include "calls/voice_room_roster.h"
#include "network/relay_http.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <map>
#include <set>
#include <memory>
#include <optional>

namespace brindamel {

// What the calls service needs of the account.
class CallsHost {
public:
  virtual ~CallsHost() = default;

  virtual BrindamelFFI& bridge() = 0;
  // My account key; empty without identity.
  virtual QString accountId() const = 0;
  virtual std::optional<DeviceKeys> deviceKeys() const = 0;
  virtual std::optional<SignedDeviceList> myDeviceList() const = 0;
  virtual QString myName() const = 0;
  virtual bool forceRelay() const = 0;
  // The relay every call room and the TURN credentials live on.
  virtual QString defaultRelayUrl() const = 0;

  // The account's verified device list as the account knows it, or none.
  virtual std::optional<SignedDeviceList> knownDeviceList(const QString& account) = 0;
  // The group exists, I was not removed from it, and `account` is a member or myself.
  virtual bool isGroupMember(const QString& groupId, const QString& account) = 0;
  // The group's room, or none when the group is not here, I was removed, or derivation fails.
  virtual std::optional<VoiceRoomSecret> groupRoom(const QString& groupId) = 0;
  virtual QString displayName(const QString& account, const QString& badgeName) = 0;
  virtual QString groupName(const QString& groupId) = 0;
  // Posts the voice-room message in the group's chat.
  virtual void announceGroupVoice(const QString& groupId) = 0;
};

// The pieces tests swap.
struct CallsEnvironment {
  webrtc::WebRtcStackFactory stackFactory;
  std::function<std::unique_ptr<MeshCallSignaling>(MeshCall&)> signalingFactory;  // empty: rooms
  PushTimerSource* timers = nullptr;  // qtPushTimers() when null
  std::function<qint64()> nowMs;      // the system clock when empty
  std::chrono::milliseconds disposeDelay{2000};
};

class CallsService final : public QObject {
  Q_OBJECT

public:
  static constexpr std::chrono::milliseconds kTurnTimeout{5000};
  static constexpr int kDefaultTurnTtlSeconds = 3600;
  // How long shutdown waits for calls whose start is still opening a device.
  static constexpr std::chrono::milliseconds kStartSettleLimit{15000};

  CallsService(std::unique_ptr<CallsHost> host, CallsEnvironment environment, QObject* parent = nullptr);
  ~CallsService() override;

  CallsHost& host() { return *_host; }

  // The active call, or null.
  MeshCall* active() const { return _active; }
  std::optional<QString> activeKey() const { return _activeKey; }
  std::optional<QString> callId() const { return _callId; }
  std::optional<QString> roomId() const { return _roomId; }
  bool hasLiveCall() const { return _active && _active->status() != MeshCallStatus::ended; }
  bool isActiveGroup(const QString& groupId) const;

  // An error text for the user, or none once the call is active.
  QCoro::Task<std::optional<QString>> joinGroup(QString groupId, bool camera);
  // The new active call of a one-to-one room, or null when no room could be made.
  QCoro::Task<QPointer<MeshCall>> startDirect(QString callId, QString peer, QString relayUrl, QString channelKey,
                                              QString title, bool video);
  // Ends the active call when it is the one-to-one call `callId`.
  QCoro::Task<void> endDirect(QString callId);
  QCoro::Task<void> endActive();

  void watchGroup(const QString& groupId);
  void unwatchGroup(const QString& groupId);
  QList<VoiceBadgeInfo> roomPeople(const QString& groupId) const;
  int watchCount(const QString& groupId) const;

  // The ICE servers for a new call; never fails.
  QCoro::Task<QList<QVariantMap>> iceServers();

  // Follows group changes; cheap enough to run after every change of the account.
  void reconcile();

  void attachUi();
  void detachUi();
  int uiAttachCount() const { return _uiAttachCount; }

  // Closes every watch and ends the active call; returns once no call is still starting.
  QCoro::Task<void> shutdown();
  void dispose();

signals:
  void changed();

private:
  struct Watch {
    VoiceRoomSecret secret;
    std::unique_ptr<VoiceRoomClient> client;
    VoiceRoomRoster roster;
    int refs = 0;
  };

  MeshCall* _build(std::function<bool(const VoiceBadgeInfo&)> rule, bool video, MeshCallKind kind,
                   VoiceRoomSecret secret, QString title, std::function<void()> onOpenedEmptyRoom = {});
  QCoro::Task<void> _setActive(MeshCall* call, QString key, QString roomId, std::optional<QString> callId);
  void _onActiveChanged();
  void _disposeLater(MeshCall* call);
  void _openWatch(const QString& groupId, VoiceRoomSecret secret, int refs);
  void _closeWatch(Watch& watch);
  void _rosterAdd(const QString& groupId, const VoiceRoomPeer& peer);
  QCoro::Task<void> _rejoin(QString groupId, bool camera);
  void _notify();
  qint64 _now() const;

  std::unique_ptr<CallsHost> _host;
  CallsEnvironment _env;
  QPointer<MeshCall> _active;
  QMetaObject::Connection _activeConnection;
  std::optional<QString> _activeKey;
  std::optional<QString> _callId;
  std::optional<QString> _roomId;
  std::map<QString, Watch> _watches;
  std::set<MeshCall*> _starting;            // calls whose start() has not returned yet
  std::set<MeshCall*> _disposeAfterStart;  // of those, the ones that ended and are due to go
  std::optional<QList<QVariantMap>> _iceCache;
  qint64 _iceExpiryMs = 0;
  bool _disposed = false;
  bool _rejoining = false;
  int _uiAttachCount = 0;
  RelayHttp _http;
};

}  // namespace brindamel
