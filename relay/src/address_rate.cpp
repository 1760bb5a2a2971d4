#include "address_rate.h"

#include <algorithm>

namespace brindamel::relay {
namespace {

// Buckets are swept only once the map holds this many, and at most once a second.
constexpr std::size_t kSweepAbove = 4096;

}  // namespace

AddressRate::AddressRate(std::size_t burst, Clock::duration interval)
    : _burst(static_cast<double>(burst)), _interval(interval) {}

bool AddressRate::take(const std::string& address, Clock::time_point now) {
  if (address.empty()) return true;
  std::lock_guard lock(_mutex);
  if (_buckets.size() > kSweepAbove && now - _lastSweep > std::chrono::seconds(1)) _forgetFull(now);
  auto [it, fresh] = _buckets.try_emplace(address, Bucket{_burst, now});
  auto& b = it->second;
  if (!fresh) {
    const auto refill = std::chrono::duration<double>(now - b.updated) / std::chrono::duration<double>(_interval);
    b.tokens = std::min(_burst, b.tokens + std::max(0.0, refill));
    b.updated = now;
  }
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

// A bucket that has refilled completely says nothing a fresh one would not.
void AddressRate::_forgetFull(Clock::time_point now) {
  _lastSweep = now;
  const auto full = std::chrono::duration_cast<Clock::duration>(_interval * _burst);
  for (auto it = _buckets.begin(); it != _buckets.end();) {
    it = now - it->second.updated >= full ? _buckets.erase(it) : std::next(it);
  }
}

}  // namespace brindamel::relay
