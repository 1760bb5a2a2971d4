// ChatVoiceHost: what the chat's voice notes need of the chat screen around them, so that the
// recording and playback logic runs the same against the real screen and against a test's fake.
#pragma once

#include "models/message.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <optional>

namespace brindamel {

// Haptic feedback; the desktop is allowed to do nothing for it.
enum class HapticKind { selection, light, medium, heavy };

class ChatVoiceHost {
 public:
  virtual ~ChatVoiceHost() = default;

  // False once the chat screen has closed: every step that runs after a wait checks it and
  // stops silently.
  virtual bool isShown() const = 0;

  // The note's media bytes when they are stored; none (or empty) otherwise, having started the
  // download of a pending attachment.
  virtual QCoro::Task<std::optional<QByteArray>> loadMedia(Message message) = 0;

  // Sends a note inline in a message ("audio", `caption` as its name).
  virtual QCoro::Task<void> sendInline(QString caption, QByteArray note, qint64 seconds) = 0;
  // Sends bytes as an uploaded attachment, with the chat's progress dialog.
  virtual QCoro::Task<void> sendAttachment(QString name, QString type, QByteArray bytes,
                                           std::optional<qint64> durationSeconds) = 0;

  // A short notice at the bottom of the window.
  virtual void showNotice(QString text, std::chrono::milliseconds duration) = 0;
  virtual void haptic(HapticKind kind) = 0;
};

}  // namespace brindamel
