// InAppNotice: a banner announced at the top of the window while it is in the foreground, in
// place of a desktop notification.
#pragma once

#include <QMetaType>
#include <QString>

#include <optional>
#include <utility>

namespace brindamel {

class InAppNotice {
 public:
  InAppNotice() = default;
  InAppNotice(QString conversationId, QString title, QString body,
              std::optional<QString> avatarBase64 = std::nullopt, bool isGroup = false)
      : _conversationId(std::move(conversationId)),
        _title(std::move(title)),
        _body(std::move(body)),
        _avatarBase64(std::move(avatarBase64)),
        _isGroup(isGroup) {}

  // The conversation key opened when the banner is tapped.
  const QString& conversationId() const { return _conversationId; }
  // The first line, usually the sender's or the conversation's name.
  const QString& title() const { return _title; }
  // The message preview.
  const QString& body() const { return _body; }
  const std::optional<QString>& avatarBase64() const { return _avatarBase64; }
  // Draws the group avatar when no image is given.
  bool isGroup() const { return _isGroup; }

  friend bool operator==(const InAppNotice&, const InAppNotice&) = default;

 private:
  QString _conversationId;
  QString _title;
  QString _body;
  std::optional<QString> _avatarBase64;
  bool _isGroup = false;
};

}  // namespace brindamel

Q_DECLARE_METATYPE(brindamel::InAppNotice)
