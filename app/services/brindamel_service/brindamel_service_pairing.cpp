/*
 * Links a new device to an account, and takes devices out of it again. The offering side puts a
 * token in a text offer, matches the request that returns it, and sends the account in a grant;
 * the new side answers the offer, checks the grant against pendingJoin and replaces its local
 * account. What changes while the grant travels is kept in _handedOver and sent once the new
 * device is both listed and heard from. Revoking and leaving both sign a device list without the
 * device concerned. The coroutines watch the service through a QPointer, because it may be gone
 * after a wait.
 */
#include "services/brindamel_service/brindamel_service_pairing.h"

#include "brindamel_labels.h"
#include "core/errors.h"
#include "models/time_point.h"
#include "network/mailbox_client.h"
#include "network/p2p_transport.h"
#include "protocol/backup.h"
#include "protocol/invite_token.h"
#include "protocol/tokens.h"
#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/brindamel_service_sync.h"
#include "services/brindamel_service/opened_packet_store.h"

#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QDebug>
#include <QMap>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <memory>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

const QString kOfferPrefix = QStringLiteral("qzpair1:");

// A missing field and one that is not text both give nullopt, so comparing the result with an
// expected token fails for either without a separate check.
std::optional<QString> textField(const Json& packet, const char* key) {
  const Json* value = json::find(packet, key);
  if (!value || !value->is_string()) return std::nullopt;
  return fromUtf8(value->get_ref<const std::string&>());
}

// Sixteen bytes make 32 hex digits, the token length requestJoinAccount insists on. They come from
// the operating system's generator, since knowing the token is what ties a request to an offer.
QString randomHexToken() {
  QByteArray bytes(16, Qt::Uninitialized);
  QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
  return QString::fromLatin1(bytes.toHex());
}

// A relay entry another device sent; nullopt for one malformed in any way, so that one bad entry
// costs only itself.
std::optional<RelayRef> relayFrom(const Json& entry) {
  try {
    return RelayRef::fromJson(entry);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool isLowerHex(const QString& text, qsizetype length) {
  static const QRegularExpression hex(QStringLiteral("^[0-9a-f]*$"));
  return text.size() == length && hex.match(text).hasMatch();
}

// Runs `task` with a deadline: nullopt when it has not finished by then. The task goes on in
// the background, where the service's shutdown waits for it.
template <typename T>
QCoro::Task<std::optional<T>> withDeadline(BrindamelService& service, QCoro::Task<T> task,
                                           std::chrono::milliseconds limit) {
  struct State {
    std::optional<T> result;
    bool done = false;
  };
  // The state is shared because the background task may go on after the deadline, when the waiting
  // coroutine's frame is already gone; whichever of the two ends last frees it.
  auto state = std::make_shared<State>();
  // Everything is handed in as parameters and nothing is captured: a coroutine keeps its
  // parameters in its own frame, while captures would die with this temporary lambda at the first
  // suspension.
  service.runInBackground([](QCoro::Task<T> inner, std::shared_ptr<State> shared) -> QCoro::Task<void> {
    // An exception ends here and leaves `result` empty while `done` becomes true, so the waiting
    // side stops at its next look and returns nullopt, just as for a missed deadline.
    try {
      shared->result = co_await std::move(inner);
    } catch (...) {
    }
    shared->done = true;
  }(std::move(task), state), QString());
  QElapsedTimer waited;
  waited.start();
  QPointer<BrindamelService> alive(&service);
  // The flag is looked at every 20 ms, so a result can be noticed that much late. The service is
  // checked after each sleep because it can be destroyed during one.
  while (!state->done && waited.elapsed() < limit.count()) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    if (!alive) co_return std::nullopt;
  }
  co_return state->done ? state->result : std::nullopt;
}

// The messages of a conversation that may move to a new device, newest `limit`, oldest first.
std::vector<Message> transferable(const Conversation& conversation, int limit, TimePoint now) {
  const std::size_t count = conversation.messages.size();
  // With 120 messages and a limit of 50, `from` is 70 and the entries 70 to 119 are looked at. The
  // comparison comes first because an unsigned subtraction would wrap for a shorter conversation.
  // What is skipped below is not replaced by older messages, so fewer than `limit` may come back.
  const std::size_t from = count > std::size_t(limit) ? count - limit : 0;
  std::vector<Message> kept;
  for (std::size_t i = from; i < count; ++i) {
    const Message& message = conversation.messages[i];
    if (message.id == QLatin1String("saved_intro") || message.isViewOnce || message.isExpired(now)) continue;
    kept.push_back(message);
  }
  return kept;
}

}  // namespace

void BrindamelServicePairing::_emit(const QString& event) { emit _service.pairingEvent(event); }

// Both sides reach the same six digits from the token and the new device's id, which lets the two
// screens be compared. The first four digest bytes are read as a big-endian number, its top bit is
// cleared, and the remainder by 1000000 is padded with zeros: the bytes 80 00 00 2a give 42, shown
// as "000042".
QString BrindamelServicePairing::_pairingCode(const QString& token, const QString& deviceId) {
  const QByteArray input = QByteArray(labels::kPairingCode.data(), qsizetype(labels::kPairingCode.size())) +
                           token.toUtf8() + ':' + deviceId.toUtf8();
  const QByteArray digest = QCryptographicHash::hash(input, QCryptographicHash::Sha256);
  const quint32 head = (quint32(quint8(digest[0])) << 24) | (quint32(quint8(digest[1])) << 16) |
                       (quint32(quint8(digest[2])) << 8) | quint32(quint8(digest[3]));
  return QStringLiteral("%1").arg((head & 0x7fffffffu) % 1000000u, 6, 10, QLatin1Char('0'));
}

// Having no device list yet counts as being the only device, the same as a list with a single
// entry.
bool BrindamelServicePairing::isOnlyDeviceOfAccount() const {
  return !_service.myDeviceList || _service.myDeviceList->list().d.size() < 2;
}

// =============================================================================================
// Offering device

std::optional<QString> BrindamelServicePairing::startDevicePairing() {
  BrindamelService& s = _service;
  if (!s.identity || !s.deviceKeys) return std::nullopt;
  // A new offer replaces the one before it, and the waiting request goes too: that request was
  // matched to the old token and must not be approved under the new one.
  pairingOffer = PairingOffer{randomHexToken(), s.nowMs() + kOfferLifetimeMs};
  pendingPairRequest.reset();
  QString offer = kOfferPrefix + s.identity->publicId + QLatin1Char(':') + s.deviceKeys->x25519PublicHex +
                  QLatin1Char(':') + s.deviceKeys->deviceId + QLatin1Char(':') + pairingOffer->token;
  const QList<RelayRef> relays = s.relay().myRelays();
  if (!relays.isEmpty()) {
    const RelayRef& first = relays.first();
    // The fifth field is left out when the first relay is the plain default one, because
    // requestJoinAccount adds the default relay by itself.
    if (!(first.u() == BrindamelService::defaultRelay().u() && !first.t())) {
      const QByteArray json = QByteArray::fromStdString(first.toJson().dump());
      // The relay's JSON contains colons, which would break the split into fields on the other
      // side. The Base64 alphabet for URLs has none, and the padding is not needed to read it
      // back.
      offer += QLatin1Char(':') + QString::fromLatin1(json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    }
  }
  s._change().settings = true;
  s._notify();
  return offer;
}

// An approval whose grant is already travelling works from its own copies and is not stopped by
// this; if that grant arrives, the device is still listed.
void BrindamelServicePairing::cancelDevicePairing() {
  pairingOffer.reset();
  pendingPairRequest.reset();
  _service._change().settings = true;
  _service._notify();
}

// Answers a request that carries the token of the running offer. An expired offer, another token
// or a device found in `r` of my list ends it silently. The first request is kept for the user to
// approve, a repeat from the same device changes nothing, and one from a second device cancels the
// offer.
void BrindamelServicePairing::_handlePairRequest(OpenedPacket opened) {
  BrindamelService& s = _service;
  if (!pairingOffer || s.nowMs() > pairingOffer->expiryMs) return;
  if (textField(opened.p, "token") != pairingOffer->token) return;
  if (s.myDeviceList && s.myDeviceList->list().r.contains(opened.device.id)) return;

  if (!pendingPairRequest) {
    QList<RelayRef> relays;
    if (const Json* list = json::find(opened.p, "r"); list && list->is_array()) {
      for (const Json& item : *list) {
        if (auto relay = relayFrom(item)) relays.append(*relay);
      }
    }
    // Entries that could not be read are already dropped here, so a partly broken relay list still
    // leaves the good ones usable.
    relays = RelayRef::dedupe(relays);
    if (const Json* lan = json::find(opened.p, "lan"); lan && lan->is_array()) {
      for (const Json& item : *lan) {
        if (!item.is_string()) continue;
        const QString endpoint = fromUtf8(item.get_ref<const std::string&>());
        // A loopback address would lead back to this very machine, so it is passed over. The first
        // endpoint left is taken and the rest are not tried.
        if (endpoint.isEmpty() || endpoint.startsWith(QLatin1String("127.0.0.1"))) continue;
        s.peerEndpoints.insert(opened.device.x, endpoint);
        if (s.transport) s.transport->registerPeerEndpoint(opened.device.x, endpoint);
        break;
      }
    }
    DeviceInfo device;
    device.id = opened.device.id;
    device.x = opened.device.x;
    device.n = textField(opened.p, "name").value_or(opened.device.n);
    device.t = s.nowMs();
    device.r = relays;
    if (!relays.isEmpty()) device.u = s.nowMs();
    // The code is computed from the token of my own offer and the id of the device that asked, the
    // same two inputs requestJoinAccount uses on the other side.
    pendingPairRequest = PendingPairRequest{device, _pairingCode(pairingOffer->token, device.id)};
    _emit(QStringLiteral("pair_request"));
  } else if (pendingPairRequest->device.id != opened.device.id) {
    // Two devices holding one token cannot be told apart from here, so neither is preferred: offer
    // and request both go, and the user has to begin again with a new token.
    log(QStringLiteral("[v2] Dois aparelhos pediram o mesmo vínculo; oferta cancelada (R8.7)"));
    pairingOffer.reset();
    pendingPairRequest.reset();
    _emit(QStringLiteral("pair_conflict"));
  } else {
    // The same device asking again, for instance because its request came by two routes, leaves
    // the code on screen as it is and needs no new notification.
    return;
  }
  s._change().settings = true;
  s._notify();
}

// Sends the account to the device that asked, then lists that device. The order is: sign a list
// with the device, collect the account's data, open the hand-over record, deliver the grant, adopt
// the list, and send the remaining history in the background. It throws when the grant was not
// delivered.
QCoro::Task<void> BrindamelServicePairing::approveDevicePairing() {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  // A second tap while the grant travels would send the account twice.
  if (_approving || !pendingPairRequest || !pairingOffer || !s.identity || !s.deviceKeys || !s.myDeviceList) co_return;
  // Copies are taken because cancelDevicePairing or a new offer may reset these members during the
  // waits below.
  const PendingPairRequest request = *pendingPairRequest;
  const QString token = pairingOffer->token;
  const SignedDeviceList before = *s.myDeviceList;
  const DeviceList withNew = before.list().withDevice(request.device);
  // The grant carries the list that holds the new device; this device adopts that list only once
  // the grant was taken, so a grant that went nowhere leaves no device behind.
  const SignedDeviceList signedWithNew = SignedDeviceList::sign(s.bridge, s.identity->secretSeedHex, withNew);

  const TimePoint now = fromMillis(s.nowMs());
  Json grantMessages = Json::object();
  std::vector<HandedMessage> handed;
  // Taken as they stand when they leave, not now: what changes while the grant travels goes
  // with them.
  std::vector<std::pair<QString, QString>> later;
  BrindamelServiceSync::MediaList media;
  // The count runs over all conversations together. With a total of 3 and five messages that
  // qualify, the first three travel in the grant and the last two are noted by id for later.
  int taken = 0;
  for (const Conversation& conversation : s.conversationsByKey) {
    for (const Message& message : transferable(conversation, kGrantMessagesPerConversation, now)) {
      if (taken < kGrantMessages) {
        grantMessages[toUtf8(conversation.id)].push_back(AccountBackup::messageToJson(message, /*includeAvatar=*/false));
        // What the new device is given is recorded as it stands now; _sendChangesSinceHandOver
        // compares the message with this record to find edits, deletions and newer receipts.
        handed.push_back(HandedMessage{conversation.id, message.id, message.content, message.isDeleted, message.status});
      } else {
        later.emplace_back(conversation.id, message.id);
      }
      ++taken;
      // Media is listed for messages in the grant and for later ones alike, since the bytes follow
      // separately for both.
      if (message.hasMedia || message.mediaBytes) media.emplace_back(conversation.id, message);
    }
  }

  // The token goes back so that the new device can match the grant to its own request. The seed
  // lets it sign as the account, which is why approval by the user comes before this point.
  Json grant = Json{{"type", "pair_grant"}, {"token", toUtf8(token)}, {"account_seed", toUtf8(s.identity->secretSeedHex)}};
  if (s.presenceKey) grant["presence_key"] = Json{{"k", toUtf8(*s.presenceKey)}, {"ts", s.presenceKeyTs}};
  if (!s.blocked.isEmpty()) {
    Json blocked = Json::array();
    for (const QString& account : s.blocked) blocked.push_back(toUtf8(account));
    grant["blocked"] = blocked;
  }
  Json invite = Json::object();
  if (s.inviteToken) invite["k"] = toUtf8(*s.inviteToken);
  invite["ts"] = s.inviteTs;
  invite["co"] = s.contactsOnly;
  invite["cots"] = s.contactsOnlyTs;
  grant["invite"] = invite;
  grant["profile"] = Json{{"username", toUtf8(s.username)},
                          {"avatar", s.avatarBase64 ? Json(toUtf8(*s.avatarBase64)) : Json(nullptr)},
                          {"ts", s.profileTs}};
  Json contacts = Json::array();
  for (const Contact& contact : s.contactsByKey) {
    // A contact without a device list is left out of the grant.
    if (contact.deviceListJson) contacts.push_back(contact.toJson());
  }
  grant["contacts"] = contacts;
  Json groups = Json::array();
  QHash<QString, QString> handedGroups;
  for (const Group& group : s.groupsById) {
    if (group.isKicked) continue;
    groups.push_back(group.toJson());
    // The group's JSON text is remembered as it was handed over; comparing it later with the
    // current text shows whether anything in the group changed.
    handedGroups.insert(group.id, fromUtf8(groups.back().dump()));
  }
  grant["groups"] = groups;
  if (!s.mutedConversations.isEmpty()) {
    Json muted = Json::array();
    for (const QString& key : s.mutedConversations) muted.push_back(toUtf8(key));
    grant["muted_conversations"] = muted;
  }
  if (!grantMessages.empty()) grant["messages"] = grantMessages;

  // A request that named no usable relay is answered through the default one, to which
  // requestJoinAccount also sends.
  const QList<RelayRef> relays = request.device.r.isEmpty() ? QList<RelayRef>{BrindamelService::defaultRelay()}
                                                            : request.device.r;
  // There is no wait between the check at the top and this line, so a second call cannot slip in
  // between the two.
  _approving = true;
  // From here on an edit or a deletion goes to the devices listed before the new one, and a
  // peer's that comes in is passed on to them alone: the new device hears of them once it holds
  // the account (_sendChangesSinceHandOver).
  const QString deviceId = request.device.id;
  HandOver handOver;
  handOver.device = request.device;
  handOver.relays = relays;
  handOver.messages = std::move(handed);
  handOver.groups = std::move(handedGroups);
  // The record must exist before sending begins: _noteAccountChange keeps changes for recorded
  // devices alone, so one made during the wait would otherwise be lost to the new device.
  _handedOver.insert(deviceId, std::move(handOver));
  auto send = _deliverGrant(request.device, grant, signedWithNew, relays);
  bool delivered = false;
  try {
    // A failure has to lower the flag and drop the record before it goes on to the caller, or no
    // device could be approved again while the service runs.
    delivered = co_await std::move(send);
  } catch (...) {
    if (alive) {
      _approving = false;
      _handedOver.remove(deviceId);
    }
    throw;
  }
  if (!alive) co_return;
  _approving = false;
  // The new device would wait for a grant that may never come: the screen offers to try again.
  if (!delivered) {
    // Offer and request stay as they are, so the user can approve the same device once more; the
    // record goes because the next attempt makes a fresh one.
    _handedOver.remove(deviceId);
    throw WrongStateError(kUndeliveredGrantError);
  }

  // The device holds the account now, even when the pairing was cancelled while the grant
  // travelled: the list must say so. A list that changed meanwhile is merged, not overwritten.
  SignedDeviceList adopted = signedWithNew;
  // While s() still equals that of `before`, the list the grant carried is adopted as it is.
  // Otherwise a current list that already includes the new device is kept without signing again,
  // and one that lacks it is merged and signed, so a device added or removed meanwhile is not
  // undone.
  if (s.myDeviceList && s.myDeviceList->s() != before.s()) {
    // The new device's first packets may already have brought its list here.
    adopted = s.myDeviceList->list().includes(withNew)
                  ? *s.myDeviceList
                  : SignedDeviceList::sign(s.bridge, s.identity->secretSeedHex, s.myDeviceList->list().mergedWith(withNew));
  }
  auto adopt = s.protocol()._setMyDeviceList(adopted);
  co_await std::move(adopt);
  if (!alive) co_return;
  // A digest that came before the list took the device in waited for it: the changes made until
  // now went to the devices listed before.
  if (const auto handOver = _handedOver.find(deviceId); handOver != _handedOver.end()) {
    // The changes need both conditions, the device being listed and its digest having come, and
    // whichever is met second starts the sending. If no digest was seen yet, the mark set here
    // lets a later call go through.
    handOver->listed = true;
    if (handOver->digestSeen) {
      s.runInBackground(_sendChangesSinceHandOver(request.device.x, deviceId),
                        QStringLiteral("[Sync] Falha ao enviar as mudanças ao novo aparelho: "));
    }
  }
  // The token is compared because the user may have started another offer during the waits; that
  // one must survive.
  if (pairingOffer && pairingOffer->token == token) {
    pairingOffer.reset();
    pendingPairRequest.reset();
  }
  s.protocol()._broadcastDeviceList();
  _emit(QStringLiteral("pair_done"));
  s._change().settings = true;
  s._notify();

  if (later.empty() && media.empty()) co_return;
  // The remaining history goes in the background, so the pairing is reported as done without
  // waiting for it. The lambda captures nothing and gets its data as parameters, which its
  // coroutine frame keeps for as long as it runs.
  s.runInBackground([](BrindamelService& service, DeviceInfo device, QList<RelayRef> to,
                       std::vector<std::pair<QString, QString>> laterIds,
                       BrindamelServiceSync::MediaList blobs) -> QCoro::Task<void> {
    QPointer<BrindamelService> here(&service);
    co_await QCoro::sleepFor(std::chrono::milliseconds(800));
    if (!here) co_return;
    // The later messages are read only now, after the pause, so an edit or deletion made since the
    // approval is already in what is sent.
    Json laterMessages = service.pairing()._handOverLater(device.id, laterIds);
    if (!laterMessages.empty()) {
      auto chunks = service.sync()._sendChunkedSyncMessagesToDevice(device.x, device.id, std::move(laterMessages), to);
      co_await std::move(chunks);
      if (!here) co_return;
    }
    if (!blobs.empty()) {
      auto sent = service.sync()._sendMediaListOverLanToDevice(device.x, device.id, std::move(blobs));
      co_await std::move(sent);
    }
  }(s, request.device, relays, std::move(later), std::move(media)),
                    QStringLiteral("[Sync] Falha ao enviar o histórico ao novo aparelho: "));
}

// Turns the ids noted during approval into messages as they stand at this moment. Those that
// vanished or expired meanwhile are left out, and the rest are added to the hand-over record, so
// that a change after this point is found by comparison too. Once the record has been taken out,
// the messages are still returned but nothing is recorded.
Json BrindamelServicePairing::_handOverLater(const QString& deviceId,
                                            const std::vector<std::pair<QString, QString>>& ids) {
  BrindamelService& s = _service;
  const TimePoint now = fromMillis(s.nowMs());
  const auto handed = _handedOver.find(deviceId);
  Json messages = Json::object();
  for (const auto& [conversation, id] : ids) {
    const auto found = s.conversationsByKey.constFind(conversation);
    if (found == s.conversationsByKey.cend()) continue;
    const auto message = std::find_if(found->messages.cbegin(), found->messages.cend(),
                                      [&](const Message& m) { return m.id == id; });
    if (message == found->messages.cend() || message->isExpired(now)) continue;
    messages[toUtf8(conversation)].push_back(AccountBackup::messageToJson(*message, /*includeAvatar=*/false));
    if (handed != _handedOver.end()) {
      handed->messages.push_back(HandedMessage{conversation, id, message->content, message->isDeleted, message->status});
    }
  }
  return messages;
}

// Brings the new device up to what happened since its grant was put together. Kept packets go
// first, then the differences between the recorded messages and the present ones, then newer
// statuses, and finally groups that are new or changed.
QCoro::Task<void> BrindamelServicePairing::_sendChangesSinceHandOver(QString deviceKey, QString deviceId) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  const auto found = _handedOver.find(deviceId);
  if (found == _handedOver.end() || found->device.x != deviceKey) co_return;
  // A digest that comes before the device is listed is remembered and nothing more;
  // approveDevicePairing starts the sending once the list is adopted.
  if (!found->listed) {
    found->digestSeen = true;
    co_return;
  }
  // The record is taken out before the first wait, so a second digest arriving during the sending
  // finds none and the changes do not go twice.
  const HandOver handOver = std::move(*found);
  _handedOver.erase(found);
  if (!s.identity) co_return;
  const std::vector<HandedMessage>& handed = handOver.messages;

  // Each change as my other devices are told of it; a peer's names its author. Those my other
  // devices were sent meanwhile come first, in the order they were made.
  std::vector<Json> changes = handOver.changes;
  QMap<QString, QStringList> goneHere;
  // A receipt taken here went to the devices listed then: the message goes again as it stands,
  // and the device moves its status forward.
  Json statuses = Json::object();
  // Deletions are gathered by conversation and author because one packet names one author. Two of
  // my messages and one of a peer's deleted in the same conversation make two packets.
  QMap<std::pair<QString, QString>, QStringList> deletedForEveryone;
  for (const HandedMessage& was : handed) {
    const auto conversation = s.conversationsByKey.constFind(was.conversation);
    const Message* message = nullptr;
    if (conversation != s.conversationsByKey.cend()) {
      for (const Message& m : conversation->messages) {
        if (m.id == was.id) {
          message = &m;
          break;
        }
      }
    }
    // A message that is no longer stored here was removed locally, so the device is told to delete
    // it for itself and not for everyone.
    if (!message) {
      goneHere[was.conversation] << was.id;
      continue;
    }
    // The numeric order of the statuses is what counts as progress: a message handed over with 1
    // that now has 2 is sent again, while an equal or lower one is not.
    if (int(message->status) > int(was.status)) {
      statuses[toUtf8(was.conversation)].push_back(AccountBackup::messageToJson(*message, /*includeAvatar=*/false));
    }
    // An empty author stands for my own message and leaves "from" out of the packet.
    const QString author = message->isMine ? QString() : message->senderId;
    if (message->isDeleted) {
      // A message that was already deleted at the hand-over went out in that state, so it needs no
      // notice. In either case the content is not compared any further.
      if (!was.isDeleted) deletedForEveryone[{was.conversation, author}] << was.id;
      continue;
    }
    if (message->content == was.content) continue;
    Json edit = Json{{"type", "sync"}, {"what", "message_edit"}, {"conv", toUtf8(was.conversation)},
                     {"id", toUtf8(was.id)}, {"text", toUtf8(message->content)}};
    if (!author.isEmpty()) edit["from"] = toUtf8(author);
    changes.push_back(std::move(edit));
  }
  for (auto it = deletedForEveryone.cbegin(); it != deletedForEveryone.cend(); ++it) {
    Json deletion = Json{{"type", "sync"}, {"what", "message_delete_everyone"}, {"conv", toUtf8(it.key().first)},
                         {"ids", json::textArray(it.value())}};
    if (!it.key().second.isEmpty()) deletion["from"] = toUtf8(it.key().second);
    changes.push_back(std::move(deletion));
  }
  for (auto it = goneHere.cbegin(); it != goneHere.cend(); ++it) {
    changes.push_back(Json{{"type", "sync"}, {"what", "message_delete_local"}, {"conv", toUtf8(it.key())},
                           {"ids", json::textArray(it.value())}});
  }
  const QString me = s.identity->publicId;
  // The packets are sent one after another, each awaited, to keep the order they were built in: an
  // edit made earlier must not overtake a later change.
  for (Json& change : changes) {
    auto send = s.protocol()._sendSecureToDevice(handOver.device.x, handOver.device.id, std::move(change), me,
                                                 /*mailboxFallback=*/true, handOver.relays);
    co_await std::move(send);
    if (!alive) co_return;
  }
  if (!statuses.empty()) {
    auto sent = s.sync()._sendChunkedSyncMessagesToDevice(handOver.device.x, handOver.device.id, std::move(statuses),
                                                          handOver.relays);
    co_await std::move(sent);
    if (!alive) co_return;
  }
  // A group joined, made or changed meanwhile: the device is answered as if it had asked for it
  // (the groups it was handed it asks for itself, but not one it never heard of).
  const GroupSyncRequester requester{handOver.device.x, handOver.device.id};
  QStringList groupIds;
  for (const Group& group : std::as_const(s.groupsById)) {
    const auto handed = handOver.groups.constFind(group.id);
    if (handed == handOver.groups.cend() ? !group.isKicked : *handed != fromUtf8(group.toJson().dump())) {
      groupIds << group.id;
    }
  }
  // The ids were gathered first so that groupsById is not being walked while the handler runs.
  for (const QString& groupId : groupIds) s.groupsPart()._handleGroupSyncRequested(me, requester, groupId);
}

// Keeps a copy of an account change for each device whose hand-over is still open, because such a
// device is not yet among those the change is sent to. Packets without a readable "what" are not
// kept.
void BrindamelServicePairing::_noteAccountChange(const Json& packet, const QString& fromDeviceId) {
  if (_handedOver.isEmpty()) return;
  // Not kept: what the device's own digest brings, and the changes of messages the hand-over
  // compares as they stand.
  static const QSet<QString> notKept = {QStringLiteral("digest"),          QStringLiteral("history_chunk"),
                                        QStringLiteral("media_blob"),      QStringLiteral("chat_received"),
                                        QStringLiteral("message_edit"),    QStringLiteral("message_delete_everyone"),
                                        QStringLiteral("message_delete_local")};
  const std::optional<QString> what = textField(packet, "what");
  if (!what || notKept.contains(*what)) return;
  for (HandOver& handOver : _handedOver) {
    // A change that came from the new device itself is already known there.
    if (handOver.device.id == fromDeviceId) continue;
    // At the limit the newest change is the one dropped, with a line in the log; those kept before
    // it stay, and other devices' records are still served.
    if (handOver.changes.size() >= kHandOverChanges) {
      log(QStringLiteral("[Sync] Mudança não guardada para o novo aparelho: limite atingido"));
      continue;
    }
    handOver.changes.push_back(packet);
  }
}

// Seals the grant and tries the direct connection first, then the relay mailbox. The envelope
// carries the list that already holds the new device, because _handlePairGrant refuses a grant
// whose list lacks it. True means the grant was taken by the device or by a relay.
QCoro::Task<bool> BrindamelServicePairing::_deliverGrant(DeviceInfo device, Json grant, SignedDeviceList list,
                                                         QList<RelayRef> relays) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.identity || !s.deviceKeys) co_return false;
  const std::optional<Json> bundle = s.ratchetManager ? s.ratchetManager->myBundle() : std::optional<Json>();
  const std::optional<QString> envelope =
      SecureEnvelope::seal(s.bridge, s.identity->publicId, *s.deviceKeys, list, grant, device.x, bundle);
  if (!envelope) co_return false;
  if (s.transport) {
    auto direct = s.transport->sendSecure(device.x, *envelope, device.id);
    const bool delivered = co_await std::move(direct);
    if (!alive) co_return false;
    if (delivered) co_return true;
  }
  // Never through the outbox: a grant reported as failed must not reach the device later, when
  // the user may have cancelled or approved again.
  auto deposit = s.protocol()._depositEnvelope(device.x, device.id, *envelope, kPairingPacketTtlSeconds, relays);
  const DepositStatus status = co_await std::move(deposit);
  // A deposit that ended in anything but `ok` counts as not delivered, including one that might
  // succeed on a later try; the user decides about trying again.
  co_return alive && status == DepositStatus::ok;
}

// =============================================================================================
// New device

QCoro::Task<std::optional<QString>> BrindamelServicePairing::requestJoinAccount(QString offer) {
  // Reads an offer, sends the request and returns the code to show, without waiting for the
  // approval. Nullopt means the offer was unreadable or this device has no keys yet; an account
  // open in another profile here is reported by an exception.
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  offer = offer.trimmed();
  if (!offer.startsWith(kOfferPrefix, Qt::CaseInsensitive) || !s.deviceKeys) co_return std::nullopt;
  const QStringList parts = offer.mid(kOfferPrefix.size()).split(QLatin1Char(':'));
  // Four fields are the plain offer; the fifth, when present, is the relay of the offering device.
  if (parts.size() != 4 && parts.size() != 5) co_return std::nullopt;
  // The hex fields are lowered first because isLowerHex refuses capitals, so an offer typed or
  // scanned in uppercase still works. The relay field is left as it is, since Base64 tells upper
  // and lower case apart.
  const QString account = parts[0].toLower();
  const QString offerX = parts[1].toLower();
  const QString offerId = parts[2].toLower();
  const QString token = parts[3].toLower();
  if (!isLowerHex(account, 64) || !isLowerHex(offerX, 64) || !isLowerHex(offerId, 64) || !isLowerHex(token, 32)) {
    co_return std::nullopt;
  }
  std::optional<RelayRef> offerRelay;
  if (parts.size() == 5) {
    const auto decoded = QByteArray::fromBase64Encoding(parts[4].toLatin1(),
                                                        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    // A broken relay field refuses the whole offer: the user learns of a damaged text at once and
    // not after a request sent to the wrong place.
    if (!decoded) co_return std::nullopt;
    const std::optional<Json> json = parseStrictJson(std::string_view(decoded.decoded.constData(), std::size_t(decoded.decoded.size())));
    if (!json) co_return std::nullopt;
    offerRelay = relayFrom(*json);
    if (!offerRelay) co_return std::nullopt;
  }
  if (AccountManager::instance().isOnOtherProfile(account)) throw AccountAlreadyHereError();

  const QString code = _pairingCode(token, s.deviceKeys->deviceId);
  // This is set before anything is sent, because the grant can come in during the waits below and
  // _handlePairGrant drops it when no join is pending.
  pendingJoin = PendingJoin{account, token};
  s._change().settings = true;
  s._notify();

  Json relays = Json::array();
  for (const RelayRef& relay : s.relay().myRelays()) relays.push_back(relay.toJson());
  Json request = Json{{"type", "pair_request"}, {"token", toUtf8(token)}, {"name", toUtf8(BrindamelServiceProtocol::thisDeviceName())}, {"r", relays}};
  if (s.transport) {
    auto endpoints = s.transport->localEndpoints();
    const QStringList lan = co_await std::move(endpoints);
    if (!alive) co_return std::nullopt;
    if (!lan.isEmpty()) {
      Json list = Json::array();
      for (const QString& endpoint : lan) list.push_back(toUtf8(endpoint));
      request["lan"] = list;
    }
  }
  // The relay from the offer comes first and the default one is added in every case; when they are
  // the same, dedupe leaves one.
  QList<RelayRef> to;
  if (offerRelay) to.append(*offerRelay);
  to.append(BrindamelService::defaultRelay());
  auto send = s.protocol()._sendSecureToDevice(offerX, offerId, request, account, /*mailboxFallback=*/true,
                                               RelayRef::dedupe(to), kPairingPacketTtlSeconds);
  co_await std::move(send);
  if (!alive) co_return std::nullopt;
  // Polling at once, and not at the next regular turn, shortens the wait for a grant left in the
  // mailbox.
  s.relay().triggerImmediateMailboxPoll();
  co_return code;
}

// A grant that arrives after this is dropped, as it finds no pending join. An adoption that is
// already running goes on.
void BrindamelServicePairing::cancelJoinAccount() {
  pendingJoin.reset();
  _service._change().settings = true;
  _service._notify();
}

// Checks a grant fully before anything local is touched. Account and token must be those of the
// pending join, the list must contain this device, and the seed must produce the expected public
// id. The first three fail silently and leave the join pending; a bad seed is also reported to the
// screen.
QCoro::Task<void> BrindamelServicePairing::_handlePairGrant(OpenedPacket opened) {
  BrindamelService& s = _service;
  if (!pendingJoin || !s.deviceKeys || opened.fa != pendingJoin->accountId) co_return;
  if (textField(opened.p, "token") != pendingJoin->token) co_return;
  if (!opened.deviceList.list().byId(s.deviceKeys->deviceId)) co_return;
  const std::optional<QString> seed = textField(opened.p, "account_seed");
  std::optional<BrindamelIdentityData> identity;
  if (seed) identity = s.bridge.importIdentity(*seed);
  // The id is derived from the seed and not read from the grant, so a seed belonging to another
  // account is noticed here.
  if (!identity || identity->publicId != pendingJoin->accountId) {
    _emit(QStringLiteral("join_failed:conta inválida"));
    co_return;
  }
  // A copy of the grant (its direct delivery and its relay deposit both arrived) must not start a
  // second adoption over the running one.
  if (_adopting) {
    log(QStringLiteral("[v2] Concessão de vínculo ignorada: a conta já está sendo adotada"));
    co_return;
  }
  _adopting = true;
  // The account is adopted outside the envelope's handling: adoption reloads the whole service.
  s.runInBackground(_adoptAccount(std::move(opened), std::move(*identity)), QString());
}

// Replaces the local account with the granted one: stop the transport, empty memory and storage,
// keep this device's prekeys, write identity, list, settings, contacts, groups and messages, then
// load it all back from storage. After the wipe a failure can only be reported, not undone, which
// is why the grant is checked beforehand.
QCoro::Task<void> BrindamelServicePairing::_adoptAccount(OpenedPacket opened, BrindamelIdentityData identity) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  const Json& grant = opened.p;
  // The guard lowers the flag on each way out, early returns and exceptions included, so a later
  // grant can be adopted. It looks at the service first because this object may be gone with it.
  const auto done = qScopeGuard([this, alive] {
    if (alive) _adopting = false;
  });
  try {
    s.protocol()._retireTransport();
    // The whole account is replaced.
    s._change().everything = true;
    s.conversationsByKey.clear();
    s.contactsByKey.clear();
    s.groupsById.clear();
    s.discoveredByKey.clear();
    s.deviceListCache.clear();
    const auto repo = s.repository;
    // The prekeys are this device's, signed by its own seed, which stays: the request carried
    // their bundle, and the account's devices start their first sessions here from it. New ones
    // would leave each of those packets unopenable, and a sender restarted since has nothing
    // left to send again when asked to start over.
    const std::shared_ptr<OrderedRatchetStore> ratchetStore = s.ratchetStore;
    const QString prekeysKey = QString::fromLatin1(RatchetManager::kPrekeysKey);
    std::optional<QString> prekeys;
    if (ratchetStore) {
      try {
        // Prekeys that cannot be read do not stop the adoption; they are then simply not restored
        // after the wipe.
        prekeys = co_await ratchetStore->read(prekeysKey);
      } catch (const std::exception& error) {
        log(QStringLiteral("[v2] Prekeys ilegíveis; o aparelho fará outras: ") + errorText(error));
      }
      if (!alive) co_return;
    }
    co_await s._repo().wipeUserData();
    if (!alive) co_return;
    if (ratchetStore && prekeys) {
      // The store skips a write of the value it wrote last, which the wipe took away.
      co_await ratchetStore->remove(prekeysKey);
      co_await ratchetStore->write(prekeysKey, *prekeys);
      if (!alive) co_return;
    }

    s.identity = identity;
    co_await s.persistence()._saveIdentity();
    if (!alive) co_return;
    co_await s.protocol()._setMyDeviceList(opened.deviceList);
    if (!alive) co_return;

    const Json* profile = json::find(grant, "profile");
    const Json profileObject = profile && profile->is_object() ? *profile : Json::object();
    const std::optional<QString> avatar = textField(profileObject, "avatar");
    const QString name = textField(profileObject, "username").value_or(QStringLiteral("Usuário"));
    co_await s._repo().saveProfile(avatar, name);
    if (!alive) co_return;
    // A missing, unreadable or non-positive timestamp is not stored.
    if (const Json* ts = json::find(profileObject, "ts"); ts && json::integerValue(*ts) && *json::integerValue(*ts) > 0) {
      co_await s._repo().saveProfileTs(*json::integerValue(*ts));
      if (!alive) co_return;
    }

    if (const Json* contacts = json::find(grant, "contacts"); contacts && contacts->is_array()) {
      for (const Json& item : *contacts) {
        if (!item.is_object()) continue;
        // Each contact is read on its own, so an unreadable one is logged and skipped while the
        // rest still arrive. The groups below are handled the same way.
        try {
          const Contact contact = Contact::fromJson(item);
          if (!BrindamelService::isAccountKey(contact.peerId)) continue;
          s.contactsByKey.insert(contact.peerId, contact);
          s.persistence()._ensureContactConversation(contact);
        } catch (const std::exception& error) {
          log(QStringLiteral("[v2] Contato ilegível na transferência: ") + errorText(error));
        }
      }
    }
    if (const Json* groups = json::find(grant, "groups"); groups && groups->is_array()) {
      for (const Json& item : *groups) {
        if (!item.is_object()) continue;
        try {
          const Group group = Group::fromJson(item);
          s.groupsById.insert(group.id, group);
          s.persistence()._ensureGroupConversation(group);
        } catch (const std::exception& error) {
          log(QStringLiteral("[v2] Grupo ilegível na transferência: ") + errorText(error));
        }
      }
    }

    s.mutedConversations.clear();
    if (const Json* muted = json::find(grant, "muted_conversations"); muted && muted->is_array()) {
      for (const Json& key : *muted) {
        if (key.is_string()) s.mutedConversations.insert(fromUtf8(key.get_ref<const std::string&>()));
      }
    }
    s.blocked.clear();
    if (const Json* blocked = json::find(grant, "blocked"); blocked && blocked->is_array()) {
      for (const Json& key : *blocked) {
        if (!key.is_string()) continue;
        const QString account = fromUtf8(key.get_ref<const std::string&>());
        if (BrindamelService::isAccountKey(account)) s.blocked.insert(account);
      }
    }
    s.requestsByAccount.clear();
    if (const Json* presence = json::find(grant, "presence_key"); presence && presence->is_object()) {
      const Json* key = json::find(*presence, "k");
      // A key that fails the check leaves the stored one untouched; a valid key without a readable
      // timestamp gets 0.
      if (key && PresenceToken::isValidKey(*key)) {
        s.presenceKey = fromUtf8(key->get_ref<const std::string&>());
        const Json* ts = json::find(*presence, "ts");
        s.presenceKeyTs = ts ? json::integerValue(*ts).value_or(0) : 0;
      }
    }
    if (const Json* invite = json::find(grant, "invite"); invite && invite->is_object()) {
      const Json* key = json::find(*invite, "k");
      if (key && InviteToken::isValid(*key)) {
        s.inviteToken = fromUtf8(key->get_ref<const std::string&>());
        const Json* ts = json::find(*invite, "ts");
        const Json* cots = json::find(*invite, "cots");
        const Json* co = json::find(*invite, "co");
        s.inviteTs = ts ? json::integerValue(*ts).value_or(0) : 0;
        s.contactsOnlyTs = cots ? json::integerValue(*cots).value_or(0) : 0;
        s.contactsOnly = co && co->is_boolean() && co->get<bool>();
      }
    }
    co_await s.persistence()._saveSettings();
    if (!alive) co_return;

    const TimePoint now = fromMillis(s.nowMs());
    if (const Json* messages = json::find(grant, "messages"); messages && messages->is_object()) {
      for (auto it = messages->begin(); it != messages->end(); ++it) {
        if (!it.value().is_array()) continue;
        std::vector<Message> kept;
        for (const Json& entry : it.value()) {
          if (!entry.is_object()) continue;
          try {
            Message message = AccountBackup::messageFromJson(entry);
            // The time is looked at again because a message may have expired while the grant was
            // travelling.
            if (message.isExpired(now)) continue;
            // My own view-once message is kept in its consumed form, without being viewable on
            // this device.
            if (message.isViewOnce && message.isMine) message = message.consumedViewOnce();
            kept.push_back(std::move(message));
          } catch (const std::exception&) {
          }
        }
        if (!kept.empty()) s.persistence()._addLoadedMessages(fromUtf8(it.key()), kept);
      }
    }

    co_await s.persistence()._saveContacts();
    if (!alive) co_return;
    co_await s.persistence()._saveGroups();
    if (!alive) co_return;
    const bool saved = co_await s.persistence()._saveMessages();
    if (!alive) co_return;
    // The message save reports failure by its return value; turning it into an exception sends it
    // down the same path as the other errors.
    if (!saved) throw WrongStateError(QStringLiteral("Falha ao salvar as mensagens"));
    // The pending join ends only after the saves have succeeded. When one fails it is still set,
    // so another copy of the grant can start the adoption again.
    pendingJoin.reset();
    // Memory is emptied and filled again from storage, so the service continues with exactly what
    // a restart would load.
    s.contactsByKey.clear();
    s.groupsById.clear();
    s.conversationsByKey.clear();
    co_await s.persistence()._loadPersistedData();
    if (!alive) co_return;
    // What came meanwhile was left at the relay: it is fetched now.
    _adopting = false;
    s.relay().triggerImmediateMailboxPoll();
    s.sync().sendSyncDigestToMyDevices();
    s.groupsPart().requestGroupsFromMyDevices();
    _emit(QStringLiteral("join_ok"));
  } catch (const std::exception& error) {
    if (!alive) co_return;
    log(QStringLiteral("[v2] Falha ao adotar a conta vinculada: ") + errorText(error));
    _emit(QStringLiteral("join_failed:") + errorText(error));
  }
  if (!alive) co_return;
  // Success and failure both come through here, because the old account's data has left the screen
  // either way.
  s._change().everything = true;
  s._notify();
}

// =============================================================================================
// Revocation and leaving

QCoro::Task<void> BrindamelServicePairing::revokeDevice(QString deviceId) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.identity || !s.deviceKeys || !s.myDeviceList) co_return;
  if (deviceId == s.deviceKeys->deviceId) {
    throw WrongStateError(QStringLiteral("Use a autodestruição para remover este aparelho"));
  }
  const DeviceInfo* listed = s.myDeviceList->list().byId(deviceId);
  if (!listed) co_return;
  // A copy is needed because `listed` points into the list that is replaced a few lines below.
  const DeviceInfo revoked = *listed;
  // Without its record, changes kept for this device can no longer be sent to it.
  _handedOver.remove(deviceId);
  const DeviceList without = s.myDeviceList->list().withoutDevice(deviceId);
  auto adopt = s.protocol()._setMyDeviceList(SignedDeviceList::sign(s.bridge, s.identity->secretSeedHex, without));
  co_await std::move(adopt);
  if (!alive) co_return;
  // The queue is emptied before the notice goes out, so that the notice cannot be swept away with
  // the packets dropped here.
  if (s.outbox) {
    auto dropped = s.outbox->dropForDevice(deviceId);
    co_await std::move(dropped);
    if (!alive) co_return;
  }
  // The revoked device learns of its removal from the list this envelope carries.
  auto told = s.protocol()._sendSecureToDevice(revoked.x, revoked.id, Json{{"type", "devlist"}}, s.identity->publicId,
                                               /*mailboxFallback=*/true, BrindamelService::effectiveRelays(revoked));
  co_await std::move(told);
  if (!alive) co_return;
  s.protocol()._broadcastDeviceList();
}

// Announces that this device leaves the account and returns the relay deposits that did not go
// through, for the caller to try again. The shortened list travels in the packet as "next" while
// the current one stays in place here, because the envelopes are still sealed as a listed device.
QCoro::Task<std::vector<Json>> BrindamelServicePairing::leaveAccountOnThisDevice() {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.identity || !s.deviceKeys || !s.myDeviceList) co_return std::vector<Json>{};
  const DeviceList without = s.myDeviceList->list().withoutDevice(s.deviceKeys->deviceId);
  const SignedDeviceList next = SignedDeviceList::sign(s.bridge, s.identity->secretSeedHex, without);
  const Json packet = Json{{"type", "devlist"}, {"next", toUtf8(next.encode())}};
  QList<DeviceInfo> recipients;
  for (const DeviceInfo& device : s.myDeviceList->list().d) {
    if (device.id != s.deviceKeys->deviceId) recipients.append(device);
  }
  for (const Contact& contact : s.contactsByKey) {
    // My own account may stand among the contacts; its devices were added above from my own list.
    if (!contact.deviceListJson || contact.peerId == s.identity->publicId) continue;
    if (const auto list = s.protocol()._deviceListOf(contact.peerId)) recipients.append(list->list().d);
  }
  auto delivery = _deliverFinal(recipients, packet);
  std::vector<Json> deposits = co_await std::move(delivery);
  if (!alive) co_return deposits;
  // The ids are gathered in a set because a device may appear twice among the recipients, while
  // _deliverFinal tries it once. With 5 devices and 2 deposits returned the log reads "3 de 5".
  QSet<QString> ids;
  for (const DeviceInfo& device : recipients) {
    if (device.id != s.deviceKeys->deviceId) ids.insert(device.id);
  }
  log(QStringLiteral("[Contas] Saída da conta avisada a ") + QString::number(ids.size() - qsizetype(deposits.size())) +
      QStringLiteral(" de ") + QString::number(ids.size()) + QStringLiteral(" aparelho(s)"));
  co_return deposits;
}

// Sends the last packet to each distinct device other than this one. QCoro tasks start running
// when they are created, so the attempts go side by side and the loop below merely collects their
// results; the whole takes about as long as the slowest and not the sum.
QCoro::Task<std::vector<Json>> BrindamelServicePairing::_deliverFinal(QList<DeviceInfo> devices, Json packet) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.identity || !s.deviceKeys || !s.myDeviceList) co_return std::vector<Json>{};
  QSet<QString> seen;
  std::vector<QCoro::Task<std::optional<Json>>> tries;
  for (const DeviceInfo& device : devices) {
    if (device.id == s.deviceKeys->deviceId || seen.contains(device.id)) continue;
    seen.insert(device.id);
    tries.push_back(_deliverFinalTo(device, packet));
  }
  std::vector<Json> deposits;
  for (auto& attempt : tries) {
    std::optional<Json> deposit;
    // An exception costs the one attempt it came from; the remaining ones are still awaited.
    try {
      deposit = co_await std::move(attempt);
    } catch (const std::exception& error) {
      log(QStringLiteral("[Contas] Falha ao entregar o aviso final: ") + errorText(error));
    }
    if (deposit) deposits.push_back(std::move(*deposit));
  }
  co_return deposits;
}

// Tries one device directly and then through its relays, with a deadline on each so that leaving
// does not hang. A returned object describes a deposit still to be made; nullopt means there is
// nothing left to retry.
QCoro::Task<std::optional<Json>> BrindamelServicePairing::_deliverFinalTo(DeviceInfo device, Json packet) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  const std::optional<QString> envelope =
      SecureEnvelope::seal(s.bridge, s.identity->publicId, *s.deviceKeys, *s.myDeviceList, packet, device.x);
  if (!envelope) co_return std::nullopt;
  if (s.transport) {
    // After 5 seconds without an answer the relay is used, although the direct sending may still
    // finish later, so a device can receive the notice twice.
    auto direct = withDeadline(s, s.transport->sendSecure(device.x, *envelope, device.id), std::chrono::seconds(5));
    const std::optional<bool> delivered = co_await std::move(direct);
    if (!alive) co_return std::nullopt;
    if (delivered.value_or(false)) co_return std::nullopt;
  }
  const std::optional<QString> payload = s.protocol()._relayPayloadFor(device.x, *envelope);
  if (!payload) co_return std::nullopt;
  const QList<RelayRef> relays = BrindamelService::effectiveRelays(device);
  const QString mailbox = MailboxClient::mailboxIdFor(device.id);
  // Seven days in seconds: 7 × 86400 = 604800.
  constexpr qint64 kTtlSeconds = 604800;
  auto deposit = withDeadline(s, s.relayPool->deposit(relays, mailbox, *payload, kTtlSeconds), std::chrono::seconds(10));
  const std::optional<DepositStatus> status = co_await std::move(deposit);
  if (!alive) co_return std::nullopt;
  // An empty status means the 10 seconds ran out and is treated like `retry`. Any other status,
  // success or a final refusal, ends the matter.
  if (status && *status != DepositStatus::retry) co_return std::nullopt;
  Json tried = Json::array();
  for (const RelayRef& relay : relays) tried.push_back(relay.toJson());
  // The expiry is in milliseconds, hence the factor 1000: the entry lapses 604800000 ms from now,
  // so a later attempt can tell whether it is still worth making.
  co_return Json{{"r", tried}, {"m", toUtf8(mailbox)}, {"p", toUtf8(*payload)}, {"exp", s.nowMs() + kTtlSeconds * 1000}};
}

}  // namespace brindamel
