// Helpers of the notification tests: a facility that records what the gateway asks of the
// desktop, a log catcher and a bounded wait on the event loop.
#pragma once

#include "platform/notification_facility.h"

#include <QCoro/QCoroTimer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QList>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <optional>

namespace brindamel::testing {

// Records every show and cancel. Its set-up answers `answer` (or throws `initializeError`) one
// turn of the event loop later, so that callers really wait for it.
class RecordingFacility final : public NotificationFacility {
 public:
  QCoro::Task<bool> initialize(NotificationFacilitySettings given, TapHandler onTap) override {
    ++initializeCount;
    settings = given;
    tap = std::move(onTap);
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    if (initializeError) throw NotificationFacilityError(*initializeError);
    co_return answer;
  }
  QCoro::Task<void> show(DesktopNotification notification) override {
    if (showError) throw NotificationFacilityError(*showError);
    shown.append(notification);
    co_return;
  }
  QCoro::Task<void> cancel(std::uint32_t id) override {
    cancelled.append(id);
    if (cancelError) throw NotificationFacilityError(*cancelError);
    co_return;
  }

  bool answer = true;
  std::optional<QString> initializeError;
  std::optional<QString> showError;
  std::optional<QString> cancelError;
  int initializeCount = 0;
  NotificationFacilitySettings settings;
  TapHandler tap;
  QList<DesktopNotification> shown;
  QList<std::uint32_t> cancelled;  // every attempt, failed ones too
};

// Collects the log lines written while it lives.
class LogCatcher {
 public:
  LogCatcher() : _previous(qInstallMessageHandler(&LogCatcher::_handle)) { _current = this; }
  ~LogCatcher() {
    qInstallMessageHandler(_previous);
    _current = nullptr;
  }
  const QStringList& lines() const { return _lines; }

 private:
  static void _handle(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (_current != nullptr) _current->_lines.append(message);
  }
  static inline LogCatcher* _current = nullptr;
  QtMessageHandler _previous;
  QStringList _lines;
};

// Runs the event loop until `done()` holds or `timeoutMs` has passed; gives the last answer.
template <typename Predicate>
bool waitUntil(Predicate done, int timeoutMs = 60000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

}  // namespace brindamel::testing
