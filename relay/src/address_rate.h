// Requests per client address over time: a bucket per address that holds `burst` requests and
// refills one every `interval`.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace brindamel::relay {

class AddressRate {
 public:
  using Clock = std::chrono::steady_clock;

  AddressRate(std::size_t burst, Clock::duration interval);

  // Takes one request of `address` at `now`; false when its bucket is empty. An empty address
  // (a trusted proxy's own requests) is never limited.
  [[nodiscard]] bool take(const std::string& address, Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double tokens;
    Clock::time_point updated;
  };
  void _forgetFull(Clock::time_point now);

  const double _burst;
  const Clock::duration _interval;
  std::mutex _mutex;
  std::unordered_map<std::string, Bucket> _buckets;
  Clock::time_point _lastSweep{};
};

}  // namespace brindamel::relay
