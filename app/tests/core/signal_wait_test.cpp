// Waiting for a signal with a time limit: the signal, the limit and the sender's end each end the
// wait with the right answer, and a signal that comes in the very turn the limit passes leaves
// nothing behind that could reach the finished wait (run under AddressSanitizer).
#include "core/signal_wait.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace brindamel {
namespace {

using namespace std::chrono_literals;

QCoro::Task<void> waitInto(QObject* sender, std::chrono::milliseconds timeout, std::shared_ptr<int> answer) {
  auto waiting = waitForSignal(sender, &QObject::objectNameChanged, timeout);
  *answer = co_await waiting ? 1 : 0;
}

TEST(SignalWait, EndsOnTheSignalTheLimitOrTheSendersEnd) {
  enum class Then { signal, nothing, senderGoes };
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    Then then;
    int expected;
  };
  const Case cases[] = {
      {"signal within the limit", 60s, Then::signal, 1},
      {"signal without a limit", -1ms, Then::signal, 1},
      {"limit passes", 1ms, Then::nothing, 0},
      {"sender destroyed", 60s, Then::senderGoes, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = std::make_unique<QObject>();
    auto answer = std::make_shared<int>(-1);
    QCoro::Task<void> waiting = waitInto(sender.get(), c.timeout, answer);
    if (c.then == Then::signal) QTimer::singleShot(0, sender.get(), [s = sender.get()] { s->setObjectName(QStringLiteral("x")); });
    if (c.then == Then::senderGoes) QTimer::singleShot(0, [&sender] { sender.reset(); });
    QCoro::waitFor(waiting);
    EXPECT_EQ(*answer, c.expected);
  }
}

// The sender's signal and the limit fall due in the same turn, the signal first: its delivery is
// still queued when the limit ends the wait and the waiting frame is freed.
TEST(SignalWait, SignalInTheTurnTheLimitPassesReachesNothingFreed) {
  QObject sender;
  QTimer emitter;
  emitter.setSingleShot(true);
  QObject::connect(&emitter, &QTimer::timeout, &sender, [&sender] { sender.setObjectName(QStringLiteral("x")); });
  auto answer = std::make_shared<int>(-1);
  emitter.start(0);
  {
    QCoro::Task<void> waiting = waitInto(&sender, 0ms, answer);
    QCoro::waitFor(waiting);
  }
  // Whatever the signal queued is delivered now, after the waiting frame has gone.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  EXPECT_NE(*answer, -1);
}

}  // namespace
}  // namespace brindamel
