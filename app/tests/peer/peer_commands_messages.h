// The test peer's message commands and events: contacts from verified lists, sending, reading,
// edits, deletions, view-once messages, downloads, the conversation on screen and the window's
// state; a notification facility that prints instead of showing; "message" and "status" events.
#pragma once

#include "models/json.h"
#include "models/message.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <optional>
#include <string>

namespace brindamel {
class BrindamelService;
}

namespace brindamel::peer {

using EventSink = std::function<void(Json)>;

// Puts the printing facility in place of the desktop's and prints in-app banners. Before the
// first notification.
void installPrintingNotifications(EventSink sink);
// Prints "message" for every new message of someone else and "status" for every status my
// messages reach.
void followMessages(BrindamelService& service, QObject* context, EventSink sink);
// The reply of a message command, or none when `name` is not one.
QCoro::Task<std::optional<Json>> dispatchMessageCommand(BrindamelService& service, std::string name, Json command);
// The fields a "messages" row gains.
Json messageRowExtras(const Message& message);

}  // namespace brindamel::peer
