#include "peer_commands_devices.h"

#include "core/errors.h"
#include "network/p2p_transport.h"
#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_pairing.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"

#include <QFile>
#include <QPointer>

#include <cstring>

namespace brindamel::peer {
namespace {

QString textOf(const Json& command, const char* key) {
  const Json* value = json::find(command, key);
  if (!value || !value->is_string()) {
    throw InvalidArgumentError(QStringLiteral("falta o texto \"") + QString::fromLatin1(key) + QStringLiteral("\""));
  }
  return fromUtf8(value->get_ref<const std::string&>());
}

BrindamelService& running(AccountManager& manager) {
  BrindamelService* service = manager.running();
  if (!service) throw WrongStateError(QStringLiteral("Nenhuma conta em execução"));
  return *service;
}

}  // namespace

void configureDirectTransport(int& argc, char** argv) {
  bool direct = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--direct") == 0) direct = true;
    else argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  if (!direct) {
    BrindamelServiceProtocol::setDirectTransportForTesting(std::nullopt);
    return;
  }
  P2PTransportOptions options;
  options.stunServers = {};
  BrindamelServiceProtocol::setDirectTransportForTesting(options);
}

void followDeviceEvents(BrindamelService& service, QObject* context, std::function<void(Json)> emitEvent) {
  QObject::connect(&service, &BrindamelService::pairingEvent, context,
                   [emitEvent, guarded = QPointer<BrindamelService>(&service)](const QString& name) {
                     Json event = Json{{"event", "pairing"}, {"name", toUtf8(name)}};
                     if (guarded && name == QLatin1String("pair_request") && guarded->pairing().pendingPairRequest) {
                       event["code"] = toUtf8(guarded->pairing().pendingPairRequest->code);
                     }
                     emitEvent(std::move(event));
                   });
}

QCoro::Task<std::optional<Json>> runDeviceCommand(AccountManager& manager, std::string name, Json command) {
  if (name == "leave") {
    co_await manager.removeActiveAccount();
    co_return Json::object();
  }
  BrindamelService& s = running(manager);
  if (name == "pair_offer") {
    const std::optional<QString> offer = s.pairing().startDevicePairing();
    if (!offer) throw WrongStateError(QStringLiteral("Conta ainda não carregada"));
    co_return Json{{"offer", toUtf8(*offer)}};
  }
  if (name == "pair_join") {
    auto join = s.pairing().requestJoinAccount(textOf(command, "offer"));
    const std::optional<QString> code = co_await std::move(join);
    if (!code) throw InvalidArgumentError(QStringLiteral("Oferta de vínculo inválida"));
    co_return Json{{"code", toUtf8(*code)}};
  }
  if (name == "pair_approve") {
    auto approve = s.pairing().approveDevicePairing();
    co_await std::move(approve);
    co_return Json::object();
  }
  if (name == "pair_cancel") {
    s.pairing().cancelDevicePairing();
    s.pairing().cancelJoinAccount();
    co_return Json::object();
  }
  if (name == "devices") {
    Json devices = Json::array();
    for (const DeviceInfo& device : s.myDevices()) {
      Json relays = Json::array();
      for (const RelayRef& relay : device.r) relays.push_back(toUtf8(relay.u()));
      devices.push_back(Json{{"id", toUtf8(device.id)}, {"name", toUtf8(device.n)}, {"relays", relays}});
    }
    co_return Json{{"devices", devices}};
  }
  if (name == "revoke") {
    auto revoke = s.pairing().revokeDevice(textOf(command, "device_id"));
    co_await std::move(revoke);
    co_return Json::object();
  }
  if (name == "online") {
    // With "ask", the relays are asked first, as an open chat asks them.
    if (command.value("ask", false)) co_await s.relay().refreshPresence(textOf(command, "account"));
    co_return Json{{"online", s.protocol().isPeerOnline(textOf(command, "account"))}};
  }
  if (name == "backup_export") {
    const QString path = textOf(command, "path");
    auto exported = s.persistence().exportAccountBackup(command.value("messages", false));
    const QByteArray bytes = co_await std::move(exported);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
      throw WrongStateError(QStringLiteral("Falha ao gravar o backup"));
    }
    co_return Json::object();
  }
  if (name == "backup_import") {
    QFile file(textOf(command, "path"));
    if (!file.open(QIODevice::ReadOnly)) throw WrongStateError(QStringLiteral("Falha ao ler o backup"));
    auto imported = s.persistence().importAccountBackup(file.readAll());
    const BackupImportSummary summary = co_await std::move(imported);
    co_return Json{{"contacts", summary.contactsAdded}, {"groups", summary.groupsAdded},
                   {"messages", summary.messagesAdded}};
  }
  co_return std::nullopt;
}

}  // namespace brindamel::peer
