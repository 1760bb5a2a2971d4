// One message of a conversation, and the stored form of its content that carries edit, delete
// and reply data in a single column.
#pragma once

#include "models/compact_optional.h"
#include "models/message_status.h"
#include "models/time_point.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace brindamel {

// The optional fields of a message, for designated initialisation:
//   Message(id, from, to, text, when, /*isMine=*/true, MessageStatus::sent, {.isViewOnce = true})
struct MessageOptions {
  std::optional<QString> senderDisplayName{};
  std::optional<QString> senderAvatar{};
  std::optional<int64_t> expiresInSeconds{};
  std::optional<QString> attachmentType{};
  std::optional<QString> attachmentName{};
  std::optional<QByteArray> mediaBytes{};
  // Left unset, it follows whether non-empty media bytes are given.
  std::optional<bool> hasMedia{};
  std::optional<int64_t> mediaDurationSeconds{};
  bool isViewOnce = false;
  bool isOpened = false;
  bool isEdited = false;
  bool isDeleted = false;
  std::optional<QString> replyToId{};
  std::optional<QString> replyToSender{};
  std::optional<QString> replyToText{};
};

// What a stored content column holds besides the text.
struct StoredContent {
  QString text;
  bool deleted = false;
  bool edited = false;
  std::optional<QString> replyToId{};
  std::optional<QString> replyToSender{};
  std::optional<QString> replyToText{};
};

// Begins the stored content of an edited, deleted or reply message. Its first character is
// U+0001 rather than U+0000, since stored texts cross the NUL-terminated native interface.
inline constexpr char16_t kStoredContentMarker[] = u"\u0001qzmeta:";
inline constexpr qsizetype kStoredContentMarkerLength = 8;

class Message {
 public:
  Message(QString id, QString senderId, QString recipientId, QString content, TimePoint timestamp,
          bool isMine, MessageStatus status, MessageOptions options = {});

  // Laid out for size: a large history keeps hundreds of thousands of these in memory, so each
  // optional field takes a pointer's room while absent and the flags share one word.
  QString id;           // a local id, unique within its conversation
  QString senderId;     // account key, or "system" for messages the application writes
  QString recipientId;  // account key, or the conversation key for group and system messages
  QString content;
  TimePoint timestamp;
  OptionalText senderDisplayName;
  OptionalText senderAvatar;
  OptionalInt64 expiresInSeconds;  // absent or 0: never expires
  OptionalText attachmentType;     // "image", "video", "audio", "document", ...
  OptionalText attachmentName;
  OptionalBytes mediaBytes;  // only while in memory; never filled on load
  OptionalInt64 mediaDurationSeconds;
  OptionalText replyToId;
  OptionalText replyToSender;
  OptionalText replyToText;
  MessageStatus status;
  bool isMine;
  bool hasMedia;  // the bytes are kept in the message's media row
  bool isViewOnce;
  bool isOpened;
  bool isEdited;
  bool isDeleted;  // deleted for everyone; stays as a placeholder

  // The one-line text of lists and notifications.
  QString previewText() const;
  bool isVideoAttachment() const;
  bool isVisualMedia() const;
  // Whole seconds elapsed since `timestamp` exceed the lifetime.
  bool isExpired(TimePoint now = nowTime()) const;
  // Own, not deleted, not view-once, not a voice note, and at most 900 seconds old.
  bool canStillEdit(TimePoint now = nowTime()) const;
  // The placeholder that replaces a view-once message once opened: no text, media or reply.
  Message consumedViewOnce() const;

  QString encodeStoredContent() const;
  // Never fails: anything unreadable comes back as plain text without flags.
  static StoredContent decodeStoredContent(const QString& text);
};

}  // namespace brindamel
