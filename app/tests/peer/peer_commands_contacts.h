// The test peer's commands for contacts, requests, blocking, groups and deleting the account.
#pragma once

#include "models/json.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <string>

namespace brindamel {
class BrindamelService;
}

namespace brindamel::peer {

// The reply of a contacts command, or none when `name` is not one of them.
QCoro::Task<std::optional<Json>> dispatchContactCommand(BrindamelService& service, std::string name, Json command);

}  // namespace brindamel::peer
