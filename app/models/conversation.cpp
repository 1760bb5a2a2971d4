/*
 * Inserts a message into a list already sorted by time, appending when it is not older than the
 * last.
 */
#include "models/conversation.h"

#include <algorithm>

namespace brindamel {

void Conversation::insertChronological(Message message) {
  if (messages.empty() || !(message.timestamp < messages.back().timestamp)) {
    messages.push_back(std::move(message));
    return;
  }
  // With times 10, 20, 20, 30, a new 20 lands just before 30.
  const auto position = std::upper_bound(
      messages.begin(), messages.end(), message.timestamp,
      [](TimePoint time, const Message& existing) { return time < existing.timestamp; });
  messages.insert(position, std::move(message));
}

}  // namespace brindamel
