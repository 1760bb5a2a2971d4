#include "services/brindamel_service/brindamel_service_deletion.h"

#include "core/errors.h"
#include "protocol/account_deletion.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_calls.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_notifications.h"
#include "services/brindamel_service/brindamel_service_pairing.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "services/notification_service.h"
#include "utils/local_id.h"

#include <QDebug>
#include <QPointer>
#include <QSet>

#include <algorithm>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

const QString kGroupPrefix = QString::fromUtf16(kGroupConversationPrefix);

}  // namespace

QCoro::Task<std::vector<Json>> BrindamelServiceDeletion::announceAccountDeletion() {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.identity || !s.myDeviceList) co_return std::vector<Json>{};
  const QString me = s.accountKey();
  const qint64 ts = s.nowMs();
  const std::optional<QString> signature =
      s.bridge.signMessage(s.identity->secretSeedHex, AccountDeletion::message(me, ts));
  if (!signature) throw WrongStateError(QStringLiteral("Não foi possível assinar o aviso de exclusão"));
  const Json packet = Json{{"type", "account_deleted"}, {"ts", ts}, {"sig", toUtf8(*signature)}};

  QStringList recipients;
  auto addRecipient = [&](const QString& account) {
    if (account != me && !recipients.contains(account)) recipients.append(account);
  };
  for (const Contact& contact : s.contactsByKey) {
    if (contact.deviceListJson) addRecipient(contact.peerId);
  }
  for (const Group& group : s.groupsById) {
    if (group.isKicked) continue;
    for (const QString& member : group.memberPubkeys) addRecipient(member);
  }
  QList<DeviceInfo> devices = s.myDeviceList->list().d;
  for (const QString& account : recipients) {
    if (const std::optional<SignedDeviceList> list = s.protocol()._deviceListOf(account)) devices.append(list->list().d);
  }
  QSet<QString> reached;
  const QString thisDevice = s.deviceKeys ? s.deviceKeys->deviceId : QString();
  for (const DeviceInfo& device : devices) {
    if (device.id != thisDevice) reached.insert(device.id);
  }
  auto delivery = s.pairing()._deliverFinal(devices, packet);
  std::vector<Json> deposits = co_await std::move(delivery);
  log(QStringLiteral("[Contas] Exclusão da conta avisada a %1 de %2 aparelho(s)")
          .arg(reached.size() - qsizetype(deposits.size()))
          .arg(reached.size()));
  co_return deposits;
}

bool BrindamelServiceDeletion::_verifyAccountDeletion(const QString& sender, const Json& packet) const {
  const Json* ts = json::find(packet, "ts");
  const Json* sig = json::find(packet, "sig");
  if (!ts || !ts->is_number_integer() || !sig || !sig->is_string()) return false;
  const qint64 at = ts->get<qint64>();
  if (!AccountDeletion::isFresh(at, _service.nowMs())) return false;
  return _service.bridge.verifySignature(sender, AccountDeletion::message(sender, at), fromUtf8(sig->get<std::string>()));
}

void BrindamelServiceDeletion::_applyAccountDeleted(const QString& account, qint64 ts) {
  BrindamelService& s = _service;
  if (!s.identity || account == s.accountKey() || !BrindamelService::isAccountKey(account)) return;
  const auto contact = s.contactsByKey.constFind(account);
  const QString name = contact != s.contactsByKey.cend() ? contact->displayName() : s.requests()._strangerName(account);

  s.deletedAccounts.insert(account, ts);
  while (s.deletedAccounts.size() > kMaxDeletedAccounts) {
    auto oldest = std::min_element(s.deletedAccounts.begin(), s.deletedAccounts.end());
    s.deletedAccounts.erase(oldest);
  }
  s.contactsByKey.remove(account);
  s._change().contacts = true;
  s._change().settings = true;
  s._change().touchPresence(account);
  s.deviceListCache.remove(account);
  s.presenceCache.remove(account);
  s.discoveredByKey.remove(account);
  s.requests()._forgetMessageRequest(account);
  BrindamelServiceNotifications::fire(NotificationService::instance().clearConversation(account));
  if (AccountCalls* calls = s.callsPart()) calls->forgetAccount(account);
  s.addressBook()._applyConversationDelete({account}, s.nowMs());

  bool groupChanged = false;
  for (Group& group : s.groupsById) {
    if (!group.isMember(account) && !group.isAdmin(account)) continue;
    group.memberPubkeys.removeAll(account);
    group.adminPubkeys.removeAll(account);
    groupChanged = true;
    const QString key = kGroupPrefix + group.id;
    if (s._sessionActive()) {
      s.runInBackground([](std::shared_ptr<BrindamelRepository> repo, QString id, QString from) -> QCoro::Task<void> {
        try {
          co_await repo->deleteMessagesFrom(id, from);
        } catch (const std::exception& error) {
          log(QStringLiteral("[Contas] Falha ao apagar mensagens do grupo: ") + errorText(error));
        }
      }(s.repository, key, account), QString());
    }
    auto conversation = s.conversationsByKey.find(key);
    if (conversation == s.conversationsByKey.end()) continue;
    auto& messages = conversation->messages;
    messages.erase(std::remove_if(messages.begin(), messages.end(),
                                  [&](const Message& m) {
                                    if (m.senderId != account) return false;
                                    s._change().removeMessage(key, m.id);
                                    return true;
                                  }),
                   messages.end());
    messages.emplace_back(newLocalId(QStringLiteral("sys")), QStringLiteral("system"), key,
                          name + QStringLiteral(" excluiu a conta."), fromMillis(s.nowMs()), /*isMine=*/false,
                          MessageStatus::read);
    s._change().insertMessage(key, messages.back().id);
  }
  s.runInBackground(s.persistence()._saveContacts(), QString());
  if (groupChanged) s._change().groups = true;
  if (groupChanged) s.runInBackground(s.persistence()._saveGroups(), QString());
  s.runInBackground([](BrindamelServicePersistence& p) -> QCoro::Task<void> {
    co_await p._saveMessages();
  }(s.persistence()), QString());
  s.runInBackground(s.persistence()._saveSettings(), QString());
  s._notify();
}

}  // namespace brindamel

namespace brindamel {

bool BrindamelServiceProtocol::_verifyAccountDeletion(const QString& sender, const Json& packet) {
  return _service.deletion()._verifyAccountDeletion(sender, packet);
}

void BrindamelServiceProtocol::_applyAccountDeleted(const QString& sender, qint64 ts) {
  _service.deletion()._applyAccountDeleted(sender, ts);
}

}  // namespace brindamel
