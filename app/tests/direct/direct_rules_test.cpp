// Rules of the direct transport that need no network.
#include "network/endpoint_cache.h"
#include "network/p2p_transport.h"

#include <brindamel_labels.h>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

TEST(EndpointCache, KeepsNoLoopbackOrEmptyEntries) {
  EndpointCache cache;
  cache.put("peer", "10.0.0.5:42424");
  cache.put("peer", "127.0.0.1:42424");
  cache.put("peer", "");
  cache.put("", "10.0.0.6:42424");
  EXPECT_EQ(cache.get("peer"), QString("10.0.0.5:42424"));
  EXPECT_FALSE(cache.get("").has_value());
  cache.remove("peer");
  EXPECT_FALSE(cache.get("peer").has_value());
}

TEST(HostPort, ParsesLiteralIpv4WithDefaultPort) {
  const struct {
    const char* endpoint;
    const char* host;  // nullptr: refused
    quint16 port;
  } cases[] = {
      {"10.0.0.5:5000", "10.0.0.5", 5000}, {"10.0.0.5:x", "10.0.0.5", 42424},
      {"10.0.0.5:70000", "10.0.0.5", 42424}, {"10.0.0.5", "10.0.0.5", 42424},
      {"example.org:5000", nullptr, 0},      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const auto parsed = HostPort::parse(c.endpoint, 42424);
    ASSERT_EQ(parsed.has_value(), c.host != nullptr);
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, QHostAddress(c.host));
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(SubnetProbe, PingsEveryOtherHostOfEachSlash24) {
  const auto targets = P2PTransport::subnetProbeTargets({QHostAddress("192.168.1.20")});
  ASSERT_EQ(targets.size(), 253);
  EXPECT_EQ(targets.front(), QHostAddress("192.168.1.1"));
  EXPECT_EQ(targets.back(), QHostAddress("192.168.1.254"));
  EXPECT_FALSE(targets.contains(QHostAddress("192.168.1.20")));
  // 11 batches of 25, the last one of 3.
  EXPECT_EQ((targets.size() + P2PTransport::kProbeBatchSize - 1) / P2PTransport::kProbeBatchSize, 11);
  EXPECT_EQ(targets.size() % P2PTransport::kProbeBatchSize, 3);

  const auto two = P2PTransport::subnetProbeTargets(
      {QHostAddress("10.1.2.3"), QHostAddress("172.16.0.254")});
  EXPECT_EQ(two.size(), 506);
  EXPECT_EQ(two[253], QHostAddress("172.16.0.1"));
}

TEST(DirectAck, MessageIsLabelThenText) {
  EXPECT_EQ(P2PTransport::directAckMessage("abc"),
            QString::fromLatin1(labels::kDirectAck.data(), labels::kDirectAck.size()) + "abc");
}

}  // namespace
}  // namespace brindamel
