// Rules of the direct transport that need no network.
#include "network/endpoint_cache.h"
#include "network/p2p_transport.h"

#include <brindamel_labels.h>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

// A well-formed peer key, one for each `n`.
QString peerKey(int n) { return QStringLiteral("%1").arg(n, 64, 16, QChar(u'0')); }

TEST(EndpointCache, KeepsOnlyWellFormedKeysAtOneOtherDevice) {
  const struct {
    const char* endpoint;
    bool kept;
  } hosts[] = {
      {"10.0.0.5:42424", true},   {"192.168.1.254:42426", true}, {"8.8.4.4:1", true},
      {"127.0.0.1:42424", false}, {"127.1.2.3:42424", false},    {"0.0.0.0:42424", false},
      {"255.255.255.255:42425", false}, {"10.0.0.255:42426", false}, {"224.0.0.251:5353", false},
      {"239.255.255.250:1900", false},  {"example.org:42424", false}, {"", false},
  };
  for (const auto& c : hosts) {
    SCOPED_TRACE(c.endpoint);
    EndpointCache cache;
    cache.put(peerKey(1), c.endpoint);
    EXPECT_EQ(cache.get(peerKey(1)).has_value(), c.kept);
  }
  // A peer key is exactly 64 lowercase hex digits. These rows miss that by length (0, 4, 63, 65
  // and 60000 characters), by uppercase, or by the letter g in the last of 64 places.
  const QString keys[] = {"", "peer", QString(64, u'A'), peerKey(1).left(63), peerKey(1) + u'0',
                          peerKey(1).left(63) + u'g', QString(60000, u'a')};
  for (const QString& key : keys) {
    SCOPED_TRACE(key.left(70).toStdString());
    EndpointCache cache;
    cache.put(key, "10.0.0.5:42424");
    EXPECT_EQ(cache.size(), 0u);
  }
  EndpointCache cache;
  cache.put(peerKey(1), "10.0.0.5:42424");
  cache.remove(peerKey(1));
  EXPECT_FALSE(cache.get(peerKey(1)).has_value());
}

// Filling the cache leaves the lowest keys oldest. Reading key 1 and rewriting key 2 make both
// recent again, so 3, 4 and 5 are next in line and the three puts past the bound push out exactly
// those.
TEST(EndpointCache, DropsTheLeastRecentlyUsedPastItsBound) {
  EndpointCache cache;
  const int count = static_cast<int>(EndpointCache::kMaxEntries);
  for (int i = 1; i <= count; ++i) cache.put(peerKey(i), "10.0.0.5:42424");
  cache.get(peerKey(1));                       // used: stays
  cache.put(peerKey(2), "10.0.0.6:42424");      // refreshed: stays
  for (int i = count + 1; i <= count + 3; ++i) cache.put(peerKey(i), "10.0.0.7:42424");
  EXPECT_EQ(cache.size(), EndpointCache::kMaxEntries);
  EXPECT_TRUE(cache.peek(peerKey(1)).has_value());
  EXPECT_EQ(cache.peek(peerKey(2)), QString("10.0.0.6:42424"));
  for (int i = 3; i <= 5; ++i) EXPECT_FALSE(cache.peek(peerKey(i)).has_value()) << i;
  EXPECT_TRUE(cache.peek(peerKey(6)).has_value());
  EXPECT_EQ(cache.endpoints().front(), QString("10.0.0.7:42424"));
}

TEST(BeaconDestinations, BroadcastsThenLocalHostsUpToTheCap) {
  const QList<QHostAddress> own{QHostAddress("192.168.1.20"), QHostAddress("100.70.3.9")};
  QList<QHostAddress> cached{QHostAddress("8.8.8.8"),        QHostAddress("100.70.3.44"),
                             QHostAddress("100.71.0.1"),      QHostAddress("172.20.0.9"),
                             QHostAddress("172.32.0.9"),      QHostAddress("255.255.255.255"),
                             QHostAddress("192.168.1.255"),   QHostAddress("224.0.0.1"),
                             QHostAddress("127.0.0.1"),       QHostAddress("192.168.1.7"),
                             QHostAddress("192.168.1.7")};
  EXPECT_EQ(P2PTransport::beaconDestinations(own, cached),
            (QList<QHostAddress>{QHostAddress("255.255.255.255"), QHostAddress("192.168.1.255"),
                                 QHostAddress("100.70.3.255"), QHostAddress("100.70.3.44"),
                                 QHostAddress("172.20.0.9"), QHostAddress("192.168.1.7")}));

  QList<QHostAddress> many;
  for (quint32 i = 0; i < 5000; ++i) many << QHostAddress((10u << 24) | (i + 1) * 2);
  const auto capped = P2PTransport::beaconDestinations(own, many);
  EXPECT_EQ(capped.size(), 3 + P2PTransport::kMaxBeaconUnicastTargets);
  EXPECT_EQ(capped[3], many.front());
}

TEST(PacketJsonLimits, ReadEveryDirectShapeAndRefuseWideOrDeepOnes) {
  const std::string key(64, 'a');
  const std::string v2 = R"({"type":"v2","sender_pubkey":")" + key + R"(","envelope":")" +
                         std::string(20000, 'e') +
                         R"(","sender_endpoint":"203.0.113.9:42426","tcp_port":42424})";
  const std::string ping = R"({"type":"brindamel_ping","sender_pubkey":")" + key + R"(","tcp_port":5})";
  std::string arrayOfObjects = R"({"type":"v2","x":[)";
  for (int i = 0; i < 20000; ++i) arrayOfObjects += i == 0 ? "{}" : ",{}";
  arrayOfObjects += "]}";
  // The keys run from 0 to 999 without a repeat, so the refusal cannot come from the repeated-key
  // rule, which has its own row below.
  std::string wide = "{";
  for (int i = 0; i < 1000; ++i) wide += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
  wide += "}";
  const struct {
    const char* name;
    std::string text;
    bool read;
  } cases[] = {
      {"v2 packet", v2, true},
      {"ping", ping, true},
      {"beacon", R"({"type":"brindamel_beacon","pubkey":")" + key + R"(","tcp_port":42424})", true},
      {"punch", R"({"t":"p2p_punch","from":")" + key + R"("})", true},
      {"UDP packet", R"({"t":"p2p_udp_packet","from":")" + key + R"(","packet":)" + ping + "}", true},
      {"many objects", arrayOfObjects, false},
      {"many keys", wide, false},
      {"deep", std::string(50, '[') + std::string(50, ']'), false},
      {"repeated key", R"({"type":"v2","type":"brindamel_ping"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseStrictJson(std::string_view(c.text), P2PTransport::kPacketJsonLimits).has_value(),
              c.read);
  }
}

// A port that is not a number, or is above 65535 like 70000, falls back to the default and the
// host is kept. A host that is not a literal address refuses the whole text.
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
    // ASSERT ends the test on a mismatch; otherwise a text parsed by mistake would reach
    // QHostAddress with a null host.
    ASSERT_EQ(parsed.has_value(), c.host != nullptr);
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, QHostAddress(c.host));
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(SubnetProbe, PingsEveryOtherHostOfEachSlash24) {
  const auto targets = P2PTransport::subnetProbeTargets({QHostAddress("192.168.1.20")});
  // A /24 has 254 host addresses, and leaving out the device's own gives 253. ASSERT guards
  // front() and back(), which need a non-empty list.
  ASSERT_EQ(targets.size(), 253);
  EXPECT_EQ(targets.front(), QHostAddress("192.168.1.1"));
  EXPECT_EQ(targets.back(), QHostAddress("192.168.1.254"));
  EXPECT_FALSE(targets.contains(QHostAddress("192.168.1.20")));
  // 11 batches of 25, the last one of 3.
  EXPECT_EQ((targets.size() + P2PTransport::kProbeBatchSize - 1) / P2PTransport::kProbeBatchSize, 11);
  EXPECT_EQ(targets.size() % P2PTransport::kProbeBatchSize, 3);

  const auto two = P2PTransport::subnetProbeTargets(
      {QHostAddress("10.1.2.3"), QHostAddress("172.16.0.254")});
  // Targets follow the order of the own addresses: the first subnet fills indexes 0 to 252, so
  // index 253 is the first host of the second.
  EXPECT_EQ(two.size(), 506);
  EXPECT_EQ(two[253], QHostAddress("172.16.0.1"));
}

// The test peer signs and verifies acknowledgements over this text, so the label must come first
// with nothing added between the two.
TEST(DirectAck, MessageIsLabelThenText) {
  EXPECT_EQ(P2PTransport::directAckMessage("abc"),
            QString::fromLatin1(labels::kDirectAck.data(), labels::kDirectAck.size()) + "abc");
}

}  // namespace
}  // namespace brindamel
