// Bringing a new device into the account and taking devices out of it: the pairing offer and its
// confirmation code, the request and the grant that hands the account over, revocation of another
// device, this device leaving the account, and the last-chance delivery of a final notice.
#pragma once

#include "models/json.h"
#include "models/message_status.h"
#include "protocol/relay_ref.h"
#include "protocol/device_list.h"
#include "protocol/sealed_envelope.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace brindamel {

class BrindamelService;

// This device's open offer.
struct PairingOffer {
  QString token;          // 32 lowercase hex characters
  qint64 expiryMs = 0;    // requests after this instant are ignored
};

// The request waiting for approval on the offering device.
struct PendingPairRequest {
  DeviceInfo device;
  QString code;  // 6 digits
};

// This device's own join request in flight.
struct PendingJoin {
  QString accountId;
  QString token;
};

class BrindamelServicePairing final {
 public:
  static constexpr qint64 kOfferLifetimeMs = 600000;
  static constexpr qint64 kPairingPacketTtlSeconds = 600;
  // How many messages the grant itself carries; the rest follow as history.
  static constexpr int kGrantMessages = 300;
  static constexpr int kGrantMessagesPerConversation = 200;
  // Account changes kept for a device being handed the account; a flood beyond it is not kept.
  static constexpr std::size_t kHandOverChanges = 2000;
  static inline const QString kUndeliveredGrantError =
      QStringLiteral("Não foi possível entregar a conta ao novo aparelho. Tente de novo.");

  explicit BrindamelServicePairing(BrindamelService& service) : _service(service) {}

  // The offer text, or nullopt without identity or device keys. Replaces an older offer.
  std::optional<QString> startDevicePairing();
  void cancelDevicePairing();
  void _handlePairRequest(OpenedPacket opened);
  // Adds the requesting device and hands it the account. Fails with the list's errors, and with
  // kUndeliveredGrantError when neither the device nor a relay took the grant (the offer and the
  // request stay, so approving again resends it).
  QCoro::Task<void> approveDevicePairing();
  // The 6-digit code, or nullopt for an unusable offer. Raises AccountAlreadyHereError.
  QCoro::Task<std::optional<QString>> requestJoinAccount(QString offer);
  void cancelJoinAccount();
  QCoro::Task<void> _handlePairGrant(OpenedPacket opened);
  static QString _pairingCode(const QString& token, const QString& deviceId);

  // Raises WrongStateError for this device's own id.
  QCoro::Task<void> revokeDevice(QString deviceId);
  // Announces that this device leaves; returns the deposits relays asked to retry.
  QCoro::Task<std::vector<Json>> leaveAccountOnThisDevice();
  // Seals `packet` for each device and offers it directly, then to its relays; never fails.
  // Returns a prepared deposit for each device whose relays all asked to retry.
  QCoro::Task<std::vector<Json>> _deliverFinal(QList<DeviceInfo> devices, Json packet);
  bool isOnlyDeviceOfAccount() const;
  // Whether this device is taking over an account right now: from its grant until the account's
  // data is loaded here.
  bool isAdopting() const { return _adopting; }

  // Sends the device what changed here in the messages it was handed since they were taken for
  // it: an edit or a deletion made or taken while the grant travelled went only to the devices
  // listed then, and the device holds the message as it was. Once, on the device's first digest,
  // which tells that it holds the account and takes packets of it.
  QCoro::Task<void> _sendChangesSinceHandOver(QString deviceKey, QString deviceId);
  // The history that follows the grant, as the messages `ids` (conversation, id) stand now; they
  // count as handed over as they are.
  Json _handOverLater(const QString& deviceId, const std::vector<std::pair<QString, QString>>& ids);
  // A change of the account meant for my other devices ("sync" packet), made here or passed on by
  // `fromDeviceId`: a device being handed the account is not listed yet, so it is kept for it
  // until it holds the account.
  void _noteAccountChange(const Json& packet, const QString& fromDeviceId = QString());

  std::optional<PairingOffer> pairingOffer;
  std::optional<PendingPairRequest> pendingPairRequest;
  std::optional<PendingJoin> pendingJoin;

 private:
  QCoro::Task<void> _adoptAccount(OpenedPacket opened, BrindamelIdentityData identity);
  // Offers the grant, sealed with `list`, directly and then at `relays`; true when the device or
  // a relay took it. Nothing is queued for later.
  QCoro::Task<bool> _deliverGrant(DeviceInfo device, Json grant, SignedDeviceList list, QList<RelayRef> relays);
  QCoro::Task<std::optional<Json>> _deliverFinalTo(DeviceInfo device, Json packet);
  void _emit(const QString& event);

  // A message as a new device was handed it.
  struct HandedMessage {
    QString conversation;
    QString id;
    QString content;
    bool isDeleted = false;
    MessageStatus status = MessageStatus::pending;
  };

  // What a new device was handed, from the approval until its first digest (or its revocation).
  struct HandOver {
    DeviceInfo device;
    QList<RelayRef> relays;  // where its grant went
    std::vector<HandedMessage> messages;
    QHash<QString, QString> groups;  // group id -> its JSON text as the grant carried it
    std::vector<Json> changes;       // "sync" packets my other devices were sent since
    bool listed = false;      // my list holds it
    bool digestSeen = false;  // its digest came before that
  };

  BrindamelService& _service;
  QHash<QString, HandOver> _handedOver;  // by device id
  bool _approving = false;
  bool _adopting = false;
};

}  // namespace brindamel
