// NotificationFacility: what the notification gateway needs of the desktop's notifications. One
// implementation per desktop (the freedesktop service over D-Bus, Windows toasts); a test or a
// program without a desktop installs one that records or prints.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

namespace brindamel {

// How far a notification may interrupt the user; a facility maps it to its own scale.
enum class NotificationImportance { normal, high, maximum };

enum class NotificationCategory { none, message, call };

// Everything the gateway says about one kind of notification besides its texts. A facility
// uses what its desktop can show and ignores the rest.
struct NotificationDescriptor {
  QString channelId;
  QString channelName;
  QString channelDescription;
  NotificationImportance importance = NotificationImportance::normal;
  NotificationCategory category = NotificationCategory::none;
  QString group;  // empty: not grouped
  bool privateVisibility = false;
  std::optional<int> timeoutMs;  // none: the desktop's own time-out
  bool criticalUrgency = false;
  QString actionLabel;  // the label of the one action, which opens the payload
};

// One notification to show. `id` is the gateway's own (31 bits); showing another one under the
// same id replaces it.
struct DesktopNotification {
  std::uint32_t id = 0;
  QString title;
  QString body;  // plain text from outside: a facility never lets it turn into markup
  QString payload;  // handed back when the user taps the notification
  NotificationDescriptor descriptor;
};

// Given once, at set-up.
struct NotificationFacilitySettings {
  QString applicationName;
  QString applicationUserModelId;
  QString toastActivatorClassId;
  QString iconPath;  // empty: none
};

// A failure of the desktop's notification service; what() is a Brazilian Portuguese text that
// goes into the log as it is.
class NotificationFacilityError : public std::runtime_error {
 public:
  explicit NotificationFacilityError(const QString& message)
      : std::runtime_error(message.toStdString()) {}
};

class NotificationFacility {
 public:
  // Receives the payload of a tapped notification, on the UI event loop.
  using TapHandler = std::function<void(const QString& payload)>;

  virtual ~NotificationFacility() = default;

  // Prepares the desktop side. True when notifications can be shown from now on; false or a
  // NotificationFacilityError when they cannot.
  virtual QCoro::Task<bool> initialize(NotificationFacilitySettings settings, TapHandler onTap) = 0;
  // Shows the notification, replacing the one shown under its id. Throws NotificationFacilityError.
  virtual QCoro::Task<void> show(DesktopNotification notification) = 0;
  // Removes the notification shown under `id`; nothing when there is none. Throws
  // NotificationFacilityError.
  virtual QCoro::Task<void> cancel(std::uint32_t id) = 0;
};

}  // namespace brindamel
