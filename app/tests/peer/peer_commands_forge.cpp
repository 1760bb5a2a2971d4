#include "peer_commands_forge.h"

#include "core/errors.h"
#include "core/strict_json.h"
#include "models/group_action.h"
#include "protocol/group_membership.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_protocol.h"

#include <QPointer>

namespace brindamel::peer {
namespace {

QString text(const Json& command, const char* key) {
  const Json* value = json::find(command, key);
  if (!value || !value->is_string()) {
    throw InvalidArgumentError(QStringLiteral("falta o texto \"") + QString::fromLatin1(key) + QStringLiteral("\""));
  }
  return fromUtf8(value->get_ref<const std::string&>());
}

std::optional<qint64> integer(const Json& command, const char* key) {
  const Json* value = json::find(command, key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_number_integer()) {
    throw InvalidArgumentError(QStringLiteral("\"") + QString::fromLatin1(key) + QStringLiteral("\" não é um inteiro"));
  }
  return value->get<qint64>();
}

QStringList accounts(const Json& command, const char* key) {
  QStringList out;
  if (const Json* list = json::find(command, key); list && list->is_array()) {
    for (const Json& item : *list) {
      if (item.is_string()) out.append(fromUtf8(item.get<std::string>()));
    }
  }
  return out;
}

Json keysJson(const QStringList& keys) {
  Json list = Json::array();
  for (const QString& key : keys) list.push_back(toUtf8(key));
  return list;
}

// A chain link as asked: left out, a digest as given, or one read from the changes held here.
std::optional<QString> link(const Json& command, const char* key, const char* heldWord,
                            const std::function<QString()>& held) {
  const Json* value = json::find(command, key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw InvalidArgumentError(QStringLiteral("\"") + QString::fromLatin1(key) + QStringLiteral("\" não é um texto"));
  const std::string& word = value->get_ref<const std::string&>();
  if (word == heldWord) return held();
  return fromUtf8(word);
}

}  // namespace

QCoro::Task<std::optional<Json>> dispatchForgeCommand(BrindamelService& s, std::string name, Json command) {
  if (name == "group_key") {
    const auto group = s.groupsById.constFind(text(command, "group_id"));
    if (group == s.groupsById.cend()) throw WrongStateError(QStringLiteral("Grupo desconhecido"));
    co_return Json{{"key_digest", toUtf8(groupKeyDigest(group->groupKeyHex))},
                   {"epoch", group->epoch},
                   {"removed", group->isKicked}};
  }
  if (name != "group_forge") co_return std::nullopt;
  if (!s.identity) throw WrongStateError(QStringLiteral("Conta ainda não carregada"));
  QPointer<BrindamelService> alive(&s);
  const QString groupId = text(command, "group_id");
  const QString kind = text(command, "action");
  if (kind != QLatin1String("add_member") && kind != QLatin1String("kick_member") &&
      kind != QLatin1String("promote_admin") && kind != QLatin1String("leave_group")) {
    throw InvalidArgumentError(QStringLiteral("ação de grupo desconhecida: ") + kind);
  }
  const QString me = s.accountKey();
  // What this device holds of the group, as it would hand it to a newcomer: the defaults and the
  // links a forger copies to look like an honest signer. A group never held here has none.
  std::optional<GroupMembership> held;
  qint64 heldEpoch = 1;
  if (const auto group = s.groupsById.constFind(groupId); group != s.groupsById.cend()) {
    const Json carried = s.groupsPart()._invitePayload(*group, me);
    if (const Json* membership = json::find(carried, "membership")) held = GroupMembership::fromJson(*membership);
    heldEpoch = group->epoch;
  }
  const bool removal = kind == QLatin1String("kick_member");

  GroupAction action;
  action.action = kind;
  action.groupId = groupId;
  action.actorPubkey = me;
  action.actorPublicId = me;
  action.targetPubkey = text(command, "target");
  action.epoch = integer(command, "epoch").value_or(removal ? heldEpoch + 1 : heldEpoch);
  action.order = integer(command, "order").value_or(held ? held->nextCounter() : 1) + integer(command, "order_offset").value_or(0);
  action.previous = link(command, "prev", "mine", [&] { return held ? held->headOf(me) : QString(); });
  action.targetHead = link(command, "head", "held", [&] { return held ? held->headOf(*action.targetPubkey) : QString(); });

  std::optional<QString> newKey;
  if (const Json* key = json::find(command, "new_key"); key && !key->is_null() && key->is_string()) {
    newKey = fromUtf8(key->get<std::string>());
  } else if (key && key->is_boolean() && key->get<bool>()) {
    newKey = BrindamelServiceGroups::_generateRandomHexKey(32);
  }
  if (newKey) {
    action.newKeys = std::map<QString, QString>{};
    action.newKeyDigest = groupKeyDigest(*newKey);
  }
  // The very text an honest change of this device is signed over, and the same key.
  const std::optional<QString> signature = s.bridge.signMessage(s.identity->secretSeedHex, action.canonicalData());
  if (!signature) throw WrongStateError(QStringLiteral("Falha ao assinar"));
  action.signature = *signature;

  Json packet = Json{{"type", "group_action"}, {"payload", action.toJson()}, {"sent_to", keysJson(accounts(command, "sent_to"))}};
  if (newKey) packet["new_group_key"] = toUtf8(*newKey);
  // Queued as the service queues its own changes: it reaches members who are down now as well.
  QStringList to = accounts(command, "to");
  to.removeAll(me);
  QCoro::Task<bool> queueing = s.protocol()._sendGroupCopies(to, packet, std::nullopt);
  const bool queued = co_await std::move(queueing);
  if (!alive) throw WrongStateError(QStringLiteral("Conta encerrada"));
  Json reply = Json{{"digest", toUtf8(changeDigest(action))},
                    {"epoch", action.epoch},
                    {"order", *action.order},
                    {"queued", queued}};
  if (newKey) reply["key_digest"] = toUtf8(*action.newKeyDigest);
  co_return reply;
}

}  // namespace brindamel::peer
