// A chat (one-to-one, group or saved messages) with the messages of it that are loaded.
#pragma once

#include "models/message.h"

#include <QString>

#include <optional>
#include <vector>

namespace brindamel {

inline constexpr char16_t kSavedMessagesId[] = u"saved_messages";
inline constexpr char16_t kGroupConversationPrefix[] = u"group_";

struct Conversation {
  // Conversation key: the peer's account key, "group_" + group id, or "saved_messages".
  QString id{};
  QString name{};
  // The peer's account key; the id again for a group; the own key for saved messages.
  QString peer{};
  std::vector<Message> messages{};  // oldest first
  bool isPinned = false;
  bool isGroup = false;
  std::optional<QString> groupId{};
  std::optional<QString> avatarBase64{};

  // Null when no message is loaded. Valid until the list changes.
  const Message* lastMessage() const { return messages.empty() ? nullptr : &messages.back(); }
  bool isSavedMessages() const { return id == QStringView(kSavedMessagesId); }
  // Keeps the list in time order; a message goes after every one with the same or an earlier
  // timestamp, so arrivals within one instant keep their arrival order.
  void insertChronological(Message message);
};

}  // namespace brindamel
