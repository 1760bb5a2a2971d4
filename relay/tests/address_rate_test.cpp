#include "address_rate.h"

#include <gtest/gtest.h>

namespace brindamel::relay {
namespace {

using namespace std::chrono_literals;

TEST(AddressRate, EachAddressGetsItsBurstThenOneRequestPerInterval) {
  AddressRate rate(3, 10s);
  const auto t0 = AddressRate::Clock::time_point{} + 1000s;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.take("192.0.2.1", t0));
  EXPECT_FALSE(rate.take("192.0.2.1", t0));
  EXPECT_TRUE(rate.take("192.0.2.2", t0));           // its own bucket
  EXPECT_FALSE(rate.take("192.0.2.1", t0 + 9s));
  EXPECT_TRUE(rate.take("192.0.2.1", t0 + 10s));     // one back after an interval
  EXPECT_FALSE(rate.take("192.0.2.1", t0 + 10s));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.take("192.0.2.1", t0 + 1h));  // never above the burst
  EXPECT_FALSE(rate.take("192.0.2.1", t0 + 1h));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rate.take("", t0));  // a trusted proxy's own requests
}

}  // namespace
}  // namespace brindamel::relay
