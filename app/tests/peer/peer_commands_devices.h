// The test peer's commands and events of the account's own devices: pairing, the device list,
// revocation and leaving, presence, and account backups.
#pragma once

#include "models/json.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <optional>
#include <string>

namespace brindamel {
class AccountManager;
class BrindamelService;
}  // namespace brindamel

namespace brindamel::peer {

// Reads and removes "--direct" from the arguments; with it the direct transport runs on this
// host's own interfaces without STUN servers, without it the transport stays off.
void configureDirectTransport(int& argc, char** argv);

// Writes the "pairing" events of `service` through `emitEvent` while `context` lives.
void followDeviceEvents(BrindamelService& service, QObject* context, std::function<void(Json)> emitEvent);

// Runs `name` when it is one of these commands; nullopt when it is not.
QCoro::Task<std::optional<Json>> runDeviceCommand(AccountManager& manager, std::string name, Json command);

}  // namespace brindamel::peer
