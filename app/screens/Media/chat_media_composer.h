// ChatMediaComposerResult: what the crop and compose screens hand back to the chat when the user
// sends. QML callers receive it as a plain object with the same four fields; a screen closed
// without sending answers null.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace brindamel {

struct ChatMediaComposerResult {
  QByteArray bytes;   // the finished JPEG, or the video bytes unchanged
  QString caption;    // the caption field's text, trimmed; may be empty
  bool viewOnce = false;
  // Videos only: the length in whole seconds; none when no length of at least 1 s was learned.
  std::optional<int> durationSeconds;

  bool operator==(const ChatMediaComposerResult&) const = default;

  // {"bytes", "caption", "viewOnce", "durationSeconds"}; a missing length is null.
  QVariantMap toVariant() const;
  // nullopt for null or anything that is not such a map.
  static std::optional<ChatMediaComposerResult> fromVariant(const QVariant& value);
};

}  // namespace brindamel
