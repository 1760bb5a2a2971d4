/*
 * Runs the hub against fake sockets that record what they are given. Deliveries happen apart from
 * the publishing call, so the tests publish first and then poll the sinks' atomic fields until the
 * expected frame shows up or the wait runs out.
 */
#include "hub.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace brindamel::relay {
namespace {

using namespace std::chrono_literals;

const std::string kBox(64, 'a');
const std::string kOther(64, 'b');

// Records what the hub hands it; `delay` stands for a socket that is slow to take a frame.
class FakeSink final : public PushSink {
 public:
  explicit FakeSink(std::chrono::milliseconds delay = 0ms) : _delay(delay) {}
  // The id is stored before the count goes up, so whoever sees the new count also sees that id.
  void deliver(std::int64_t id, std::shared_ptr<const std::string>) override {
    std::this_thread::sleep_for(_delay);
    last = id;
    ++delivered;
  }
  void shutdown() override { closed = true; }

  std::atomic<std::int64_t> last{0};
  std::atomic<int> delivered{0};
  std::atomic<bool> closed{false};

 private:
  const std::chrono::milliseconds _delay;
};

std::vector<std::shared_ptr<const Deposited>> deposits(const std::string& mailbox, std::int64_t id) {
  auto d = std::make_shared<Deposited>();
  d->mailbox = mailbox;
  d->envelope = {id, "payload", 1};
  return {d};
}

// Polls for about five seconds at most (500 times 10 ms), then asks once more for the final
// answer.
template <class Predicate>
bool waitFor(Predicate done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// The slow sink holds a frame for 1000 ms; both publishes must return within 200 ms, which fails
// if either waits for it.
TEST(Hub, PublishingNeverWaitsForASlowSocket) {
  Hub hub;
  auto slow = std::make_shared<FakeSink>(1000ms);
  auto quick = std::make_shared<FakeSink>();
  hub.add(kBox, slow, std::nullopt);
  hub.add(kOther, quick, std::nullopt);

  const auto started = std::chrono::steady_clock::now();
  hub.publish(deposits(kBox, 1));
  hub.publish(deposits(kOther, 2));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_TRUE(waitFor([&] { return slow->last == 1 && quick->last == 2; }));
  hub.stop();
}

TEST(Hub, AMailboxKeepsItsNewestSockets) {
  Hub hub;
  std::vector<std::shared_ptr<FakeSink>> sinks;
  // The bound is inclusive: one socket more than the cap is added, which pushes out the first.
  for (std::size_t i = 0; i <= Hub::kMaxSocketsPerMailbox; ++i) {
    sinks.push_back(std::make_shared<FakeSink>());
    hub.add(kBox, sinks.back(), i == 0 ? std::optional<std::string>("ph") : std::nullopt);
  }
  EXPECT_TRUE(sinks.front()->closed);
  EXPECT_FALSE(hub.online(kBox, "ph"));  // gone with the socket that published it
  hub.publish(deposits(kBox, 7));
  EXPECT_TRUE(waitFor([&] { return sinks.back()->delivered == 1; }));
  for (std::size_t i = 1; i < sinks.size(); ++i) {
    EXPECT_FALSE(sinks[i]->closed) << i;
    EXPECT_TRUE(waitFor([&] { return sinks[i]->delivered == 1; })) << i;
  }
  // Looked at last, when the other sinks have had their frame.
  EXPECT_EQ(sinks.front()->delivered, 0);
  hub.stop();
}

}  // namespace
}  // namespace brindamel::relay
