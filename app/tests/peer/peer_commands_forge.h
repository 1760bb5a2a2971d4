// The test peer's commands for a device that does not play by the rules: it signs group changes
// with its own account key that the service would never sign (any kind, target, epoch, counter
// and chain links, a key of its choosing) and sends them to whom it likes; and a look at the
// group key a device holds, to tell whose key the group ended up with.
//
//   group_forge {"group_id", "action": "add_member" | "kick_member" | "promote_admin" | "leave_group",
//                "target", "to": [accounts], ["epoch"], ["order"], ["order_offset"], ["prev"], ["head"],
//                ["new_key": true | hex], ["sent_to": [accounts]]}
//     -> {"digest", "epoch", "order", "key_digest" (with a key)}
//   "epoch" and "order" default to what this device holds (a removal: one epoch past it), and
//   "order_offset" is added to the order. "prev": a digest, "" or "mine" (my newest change as held
//   here); "head": a digest, "" or "held" (the target's newest change as held here); either left
//   out is not signed at all. "sent_to" defaults to none, so that whoever takes the change passes
//   it on to every member it knows.
//   group_key {"group_id"} -> {"key_digest", "epoch", "removed"}
#pragma once

#include "models/json.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <string>

namespace brindamel {
class BrindamelService;
}

namespace brindamel::peer {

// The reply of a forging command, or none when `name` is not one of them.
QCoro::Task<std::optional<Json>> dispatchForgeCommand(BrindamelService& service, std::string name, Json command);

}  // namespace brindamel::peer
