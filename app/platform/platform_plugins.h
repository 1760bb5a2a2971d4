// PlatformPlugins: the six services of the desktop that the host program hands to the module at
// start, in the order the host registers them. The interfaces are declared here, the
// implementations live with the host; a slot the host left empty is null, and its users treat
// that as "not offered by this desktop".
#pragma once

#include "platform/file_dialogs.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace brindamel {

// Contact links that reach the program from outside (a link the desktop opened with it).
class IncomingLinkSource {
 public:
  virtual ~IncomingLinkSource() = default;
  // `onLink` receives each link's payload on the UI loop.
  virtual void listen(std::function<void(const QString& payload)> onLink) = 0;
};

// The operating system's protected store for small secrets.
class ProtectedStorage {
 public:
  virtual ~ProtectedStorage() = default;
  // A missing entry reads as absent; every other failure throws.
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  virtual QCoro::Task<void> write(QString key, QString value) = 0;
  virtual QCoro::Task<void> remove(QString key) = 0;
};

// The real-time media engine of calls.
class WebRtcEngine {
 public:
  virtual ~WebRtcEngine() = default;
};

// Camera, microphone and notification permissions.
class PermissionRequests {
 public:
  virtual ~PermissionRequests() = default;
};

// Opens a web address in the user's browser.
class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // False when no program could be started for it.
  virtual bool launch(const QUrl& url) = 0;
};

struct PlatformPlugins {
  IncomingLinkSource* incomingLinks = nullptr;
  FileDialogs* fileDialogs = nullptr;
  ProtectedStorage* protectedStorage = nullptr;
  WebRtcEngine* webRtc = nullptr;
  PermissionRequests* permissions = nullptr;
  UrlLauncher* urlLauncher = nullptr;

  // The set the host handed over; all slots empty before that. The host keeps the objects
  // alive for the life of the process.
  static PlatformPlugins& current();
};

}  // namespace brindamel
