// The direct transport between two hosts: this process in the first namespace (10.200.0.1) and
// direct_test_peer in the second (10.200.0.2).
#include "direct_test_support.h"

#include "core/brindamel_ffi.h"
#include "network/p2p_tcp_stream.h"
#include "network/p2p_transport.h"

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QPointer>
#include <QTcpServer>
#include <QUdpSocket>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brindamel {
namespace {

using namespace std::chrono_literals;

constexpr qsizetype kMiB = 1024 * 1024;

class DirectTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capturedLogs().clear();
    ASSERT_TRUE(BrindamelFFI::instance().isAvailable());
    a = testIdentity('1');
    b = testIdentity('2');
    c = testIdentity('3');
  }

  // No STUN servers, no probe targets, and beacons on a port nobody else uses, so that nothing
  // but the test's own steps changes what this transport knows.
  static P2PTransportOptions quietOptions() {
    P2PTransportOptions options;
    options.stunServers = {};
    options.probeTargets = [](const QList<QHostAddress>&) { return QList<QHostAddress>{}; };
    options.beaconPort = 42435;
    return options;
  }

  // A started transport for identity `a`; its callbacks record into the fixture.
  std::unique_ptr<P2PTransport> startTransport(P2PTransportOptions options) {
    P2PTransport::Callbacks callbacks;
    callbacks.getPeerAddress = [this](const QString&) { return peerAddress; };
    callbacks.onPeerDiscovered = [this](const QString& key, const QString& ip) {
      discovered << key + u'@' + ip;
    };
    callbacks.onPublicEndpointResolved = [this](const StunEndpoint& endpoint) {
      publicEndpoints << endpoint.toString();
    };
    callbacks.onSecurePacket = [this](QString key, QString ip,
                                      QString envelope) -> QCoro::Task<SecurePacketOutcome> {
      packets << key + u'@' + ip + u'=' + envelope;
      if (duringPacket) duringPacket();
      co_return SecurePacketOutcome{.settled = acceptPackets,
                                    .deviceKey = authenticatedDevice.value_or(key)};
    };
    const QString seed = a.seed;
    callbacks.signDirectAck = [seed](const QString& envelope) {
      return BrindamelFFI::instance().signMessage(
          seed, P2PTransport::directAckMessage(envelopeDigest(envelope)));
    };
    callbacks.verifyDirectAck = [](const QString& deviceId, const QString& envelope,
                                   const QString& signature) {
      return BrindamelFFI::instance().verifySignature(
          deviceId, P2PTransport::directAckMessage(envelopeDigest(envelope)), signature);
    };
    auto transport = std::make_unique<P2PTransport>(a.key, std::move(callbacks), options);
    QCoro::waitFor(transport->start());
    return transport;
  }

  std::unique_ptr<PeerProcess> startPeer(QStringList arguments) {
    auto peer = std::make_unique<PeerProcess>(std::move(arguments));
    EXPECT_TRUE(peer->waitFor("ready").has_value()) << "the peer did not start";
    return peer;
  }

  static int countLogs(const QString& text) {
    int count = 0;
    for (const QString& line : capturedLogs()) count += line.contains(text) ? 1 : 0;
    return count;
  }

  TestIdentity a, b, c;
  QStringList discovered, publicEndpoints, packets;
  bool acceptPackets = true;
  // Runs inside the handing over of each packet, as the service's own handling does.
  std::function<void()> duringPacket;
  // The device the service says a packet proved; unset: the one the packet claims.
  std::optional<std::optional<QString>> authenticatedDevice;
  std::optional<QString> peerAddress;
};

QString shortKey(const QString& key) { return key.left(8) + QStringLiteral("…"); }

Json sendCommand(const TestIdentity& to, const QString& envelope) {
  return {{"cmd", "send"},
          {"key", to.key.toStdString()},
          {"envelope", envelope.toStdString()},
          {"device_id", to.deviceId.toStdString()}};
}

TEST_F(DirectTransportTest, EnvelopeDeliveredWithSignedAckBothWays) {
  auto peer = startPeer({"--seed", b.seed});
  auto transport = startTransport(quietOptions());
  ASSERT_EQ(transport->tcpPort(), 42424);
  transport->registerPeerEndpoint(b.key, kHostB + ":42424");

  EXPECT_TRUE(QCoro::waitFor(transport->sendSecure(b.key, "envelope-1", b.deviceId)));
  const auto packet = peer->waitFor("packet");
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ((*packet)["from"], a.key.toStdString());
  EXPECT_EQ((*packet)["address"], kHostA.toStdString());
  EXPECT_EQ((*packet)["envelope"], "envelope-1");
  EXPECT_EQ(transport->cachedEndpoint(b.key), kHostB + ":42424");

  // The peer cached this host from the accepted packet and reaches it back.
  peer->command(sendCommand(a, "envelope-2"));
  const auto sent = peer->waitFor("sent");
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE((*sent)["ok"].get<bool>());
  EXPECT_EQ(packets, QStringList{b.key + "@" + kHostB + "=envelope-2"});
  EXPECT_TRUE(discovered.contains(b.key + "@" + kHostB));
  EXPECT_EQ(QCoro::waitFor(transport->localEndpoints()), QStringList{kHostA + ":42424"});

  // stop() frees the ports at once: a replacing transport gets the same ones.
  QCoro::waitFor(transport->stop());
  capturedLogs().clear();
  auto replacement = startTransport(quietOptions());
  EXPECT_EQ(replacement->tcpPort(), 42424);
  EXPECT_EQ(countLogs("[VoIP] Aviso"), 0);
}

TEST_F(DirectTransportTest, AnythingButTheAddressedDevicesSignatureIsNotDelivery) {
  const struct {
    const char* name;
    QStringList peerArguments;
  } cases[] = {
      {"signed by another device", {"--ack-seed", c.seed}},
      {"refused by the receiver", {"--refuse"}},
  };
  auto transport = startTransport(quietOptions());
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    capturedLogs().clear();
    auto peer = startPeer(QStringList{"--seed", b.seed} + testCase.peerArguments);
    transport->registerPeerEndpoint(b.key, kHostB + ":42424");

    EXPECT_FALSE(QCoro::waitFor(transport->sendSecure(b.key, "envelope", b.deviceId)));
    EXPECT_TRUE(peer->waitFor("packet").has_value());
    EXPECT_FALSE(transport->cachedEndpoint(b.key).has_value());
    EXPECT_EQ(countLogs("[P2P] 10.200.0.2:42424 recusou o envelope (não é o dispositivo " +
                        shortKey(b.key) + ")."),
              1);
  }
}

TEST_F(DirectTransportTest, ReceiverAnswersZeroAndCachesNothingForUnacceptedPackets) {
  const struct {
    const char* name;
    bool accept;
    QStringList peerArguments;
    int packetsHandedOver;
  } cases[] = {
      {"the service refuses it", false, {}, 1},
      {"the sender claims the receiver's own key", true, {"--own-key", a.key}, 0},
  };
  auto transport = startTransport(quietOptions());
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    packets.clear();
    acceptPackets = testCase.accept;
    auto peer = startPeer(QStringList{"--seed", b.seed} + testCase.peerArguments);
    peer->command({{"cmd", "register"},
                   {"key", a.key.toStdString()},
                   {"endpoint", (kHostA + ":42424").toStdString()}});
    peer->command(sendCommand(a, "envelope"));
    const auto sent = peer->waitFor("sent");
    ASSERT_TRUE(sent.has_value());
    EXPECT_FALSE((*sent)["ok"].get<bool>());
    EXPECT_EQ(packets.size(), testCase.packetsHandedOver);
    EXPECT_FALSE(transport->cachedEndpoint(b.key).has_value());
  }

  // With no address for itself, a device tries its own server on the loopback address.
  capturedLogs().clear();
  EXPECT_FALSE(QCoro::waitFor(transport->sendSecure(a.key, "to-myself", a.deviceId)));
  EXPECT_EQ(countLogs("[P2P] 127.0.0.1:42424 recusou o envelope"), 1);
}

TEST_F(DirectTransportTest, SixtyFifthConnectionIsDroppedWithoutReply) {
  auto peer = startPeer({"--seed", b.seed});
  std::vector<std::unique_ptr<RawTcpClient>> open;
  for (int i = 0; i < 64; ++i) {
    open.push_back(std::make_unique<RawTcpClient>(kHostB, 42424));
    ASSERT_TRUE(open.back()->isConnected());
  }
  RawTcpClient extra(kHostB, 42424);
  RawTcpClient::End end;
  EXPECT_EQ(extra.readToEnd(&end), QByteArray());
  EXPECT_NE(end, RawTcpClient::End::timedOut);

  // The 64 are still served.
  open.front()->shutdownWrite();
  EXPECT_EQ(open.front()->readToEnd(&end), "0");
}

TEST_F(DirectTransportTest, RequestSizeBound) {
  const struct {
    const char* name;
    qsizetype size;
    QByteArray reply;
  } cases[] = {
      {"exactly 16 MiB is read and answered", 16 * kMiB, "0"},
      {"one byte more is dropped", 16 * kMiB + 1, ""},
  };
  // A loaded machine can take longer than the usual connection limit to move 16 MiB.
  auto peer = startPeer({"--seed", b.seed, "--connection-timeout-ms", "600000"});
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    RawTcpClient client(kHostB, 42424);
    ASSERT_TRUE(client.isConnected());
    client.sendAll(QByteArray(testCase.size, 'x'));
    client.shutdownWrite();
    RawTcpClient::End end;
    EXPECT_EQ(client.readToEnd(&end), testCase.reply);
    EXPECT_NE(end, RawTcpClient::End::timedOut);
  }
}

TEST_F(DirectTransportTest, SenderThatNeverFinishesIsDropped) {
  auto peer = startPeer({"--seed", b.seed, "--connection-timeout-ms", "300"});
  RawTcpClient client(kHostB, 42424);
  ASSERT_TRUE(client.sendAll("{\"type\":"));
  RawTcpClient::End end;
  EXPECT_EQ(client.readToEnd(&end), QByteArray());
  EXPECT_NE(end, RawTcpClient::End::timedOut);
}

TEST_F(DirectTransportTest, BufferedBytesAreBoundedAcrossConnections) {
  // A loaded machine can take longer than the usual connection limit to move 16 MiB.
  auto peer = startPeer({"--seed", b.seed, "--connection-timeout-ms", "600000"});
  std::vector<std::unique_ptr<RawTcpClient>> full;
  for (int i = 0; i < 4; ++i) {
    full.push_back(std::make_unique<RawTcpClient>(kHostB, 42424));
    ASSERT_TRUE(full.back()->sendAll(QByteArray(16 * kMiB, 'x')));
  }
  // Wait until the peer holds all 64 MiB: one byte more on any connection passes the bound.
  const bool holdsAll = spinUntil(
      [&] {
        peer->command({{"cmd", "stats"}});
        const auto stats = peer->waitFor("stats", [](const Json& e) {
          return e["buffered"].get<qint64>() == 64 * kMiB;
        }, 100ms);
        return stats.has_value();
      },
      120s);
  ASSERT_TRUE(holdsAll);

  RawTcpClient extra(kHostB, 42424);
  extra.sendAll("x");
  extra.shutdownWrite();
  RawTcpClient::End end;
  EXPECT_EQ(extra.readToEnd(&end), QByteArray());
  EXPECT_NE(end, RawTcpClient::End::timedOut);
  for (auto& client : full) {
    client->shutdownWrite();
    EXPECT_EQ(client->readToEnd(&end), "0");
  }
}

TEST_F(DirectTransportTest, BeaconsAdvertiseTheFallbackPortWhenTheUsualOnesAreTaken) {
  QTcpServer tcpHolder;
  ASSERT_TRUE(tcpHolder.listen(QHostAddress::AnyIPv4, 42424));
  QUdpSocket udpHolder;
  ASSERT_TRUE(udpHolder.bind(QHostAddress::AnyIPv4, 42426));
  P2PTransportOptions options = quietOptions();
  options.beaconPort = 42425;
  auto transport = startTransport(options);
  EXPECT_NE(transport->tcpPort(), 42424);
  EXPECT_EQ(countLogs("[VoIP] Aviso ao vincular porta UDP: "), 1);
  EXPECT_EQ(countLogs("[P2P] Servidor TCP ouvindo na porta " +
                      QString::number(transport->tcpPort())),
            1);

  auto peer = startPeer({"--seed", b.seed});
  // Each side hears the other's beacon.
  EXPECT_TRUE(spinUntil([&] { return discovered.contains(b.key + "@" + kHostB); }, 30s));
  EXPECT_EQ(transport->cachedEndpoint(b.key), kHostB + ":42424");
  EXPECT_TRUE(peer->waitFor("discovered", [&](const Json& e) {
    return e["key"] == a.key.toStdString() && e["ip"] == kHostA.toStdString();
  }));
  // The peer reaches this host on the port the beacon advertised.
  peer->command(sendCommand(a, "after-beacon"));
  const auto sent = peer->waitFor("sent");
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE((*sent)["ok"].get<bool>());
  EXPECT_EQ(packets, QStringList{b.key + "@" + kHostB + "=after-beacon"});
}

TEST_F(DirectTransportTest, SubnetProbeIsAnsweredWithPong) {
  P2PTransportOptions options = quietOptions();
  // The /24 of this host, reduced to the one other host that exists.
  options.probeTargets = [](const QList<QHostAddress>& own) {
    QList<QHostAddress> targets;
    for (const QHostAddress& target : P2PTransport::subnetProbeTargets(own)) {
      if (target == QHostAddress(kHostB)) targets << target;
    }
    return targets;
  };
  auto transport = startTransport(options);
  auto peer = startPeer({"--seed", b.seed});
  QCoro::waitFor(transport->probeSubnet());
  EXPECT_TRUE(peer->waitFor("discovered", [&](const Json& e) {
    return e["key"] == a.key.toStdString() && e["ip"] == kHostA.toStdString();
  }));
  EXPECT_TRUE(spinUntil([&] { return discovered.contains(b.key + "@" + kHostB); }, 30s));
  EXPECT_EQ(transport->cachedEndpoint(b.key), kHostB + ":42424");
}

TEST_F(DirectTransportTest, StopEndsTheSubnetProbesUnderWay) {
  // A listener whose queue is full drops new connections unanswered: a probe's connection to it
  // waits for the probe's own time-out, here far off.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, kHostA.toLatin1().constData(), &address.sin_addr), 1);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  P2PTransportOptions options = quietOptions();
  options.tcpPort = ntohs(address.sin_port);
  options.probeTargets = [](const QList<QHostAddress>&) { return QList<QHostAddress>{QHostAddress(kHostA)}; };
  options.probeConnectTimeout = 10min;
  auto transport = startTransport(options);
  ASSERT_NE(transport->tcpPort(), options.tcpPort) << "the listener holds the probes' port";
  bool ended = false;
  QObject context;
  QCoro::connect(transport->probeSubnet(), &context, [&] { ended = true; });
  EXPECT_EQ(transport->probesUnderWay(), 2);  // start()'s and this one

  // Both end with the stop, their frames and connections freed (the leak checker sees the rest).
  QCoro::waitFor(transport->stop());
  EXPECT_TRUE(ended);
  EXPECT_EQ(transport->probesUnderWay(), 0);
  QCoro::waitFor(transport->probeSubnet());
  EXPECT_EQ(transport->probesUnderWay(), 0) << "a probe began after the stop";
  transport.reset();
  ::close(filler);
  ::close(listener);
}

TEST_F(DirectTransportTest, UdpFallbackCarriesSmallPacketsOnly) {
  auto transport = startTransport(quietOptions());
  auto peer = startPeer({"--seed", b.seed});
  // Nobody takes TCP on the peer's UDP port: the send falls back to a datagram.
  transport->registerPeerEndpoint(b.key, kHostB + ":42426");
  EXPECT_FALSE(QCoro::waitFor(transport->sendSecure(b.key, QString(16400, 'e'), b.deviceId)));
  EXPECT_FALSE(QCoro::waitFor(transport->sendSecure(b.key, "small", b.deviceId)));
  // Datagrams keep their order on this link: the first packet to arrive is the small one.
  const auto packet = peer->waitFor("packet");
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ((*packet)["envelope"], "small");
  EXPECT_EQ((*packet)["address"], kHostA.toStdString());
}

TEST_F(DirectTransportTest, PunchIsAnsweredAndBothSidesLearnTheMapping) {
  auto transport = startTransport(quietOptions());
  auto peer = startPeer({"--seed", b.seed});
  transport->punchHoleTo(kHostB + ":42426", b.key);
  EXPECT_TRUE(spinUntil([&] { return discovered.contains(b.key + "@" + kHostB); }, 30s));
  EXPECT_EQ(transport->cachedEndpoint(b.key), kHostB + ":42426");
  EXPECT_GE(countLogs("[NAT Hole Punch] ACK recebido! Conexão UDP direta ativa com " +
                      shortKey(b.key) + " em 10.200.0.2:42426"),
            1);
  EXPECT_TRUE(peer->waitFor("log", [&](const Json& e) {
    return e["text"] == ("[NAT Hole Punch] Buraco UDP perfurado com nó " + shortKey(a.key) +
                         " em 10.200.0.1:42426").toStdString();
  }));
}

TEST_F(DirectTransportTest, StunGivesThePublicEndpointThatPacketsCarry) {
  // Each request is first answered from another port with a forged address: the transaction id
  // travels in the clear, so only the server asked counts.
  auto stun = startPeer({"--stun-responder", "3478", "--forge-from", "3479"});
  auto peer = startPeer({"--seed", b.seed});
  P2PTransportOptions options = quietOptions();
  options.stunServers = {kHostB + ":3478"};
  auto transport = startTransport(options);
  ASSERT_TRUE(spinUntil([&] { return !publicEndpoints.isEmpty(); }, 30s));
  EXPECT_EQ(publicEndpoints, QStringList{kHostA + ":42426"});
  ASSERT_TRUE(transport->publicEndpoint().has_value());
  EXPECT_EQ(transport->publicEndpoint()->toString(), kHostA + ":42426");
  EXPECT_EQ(countLogs("[STUN] Endpoint público mapeado via NAT: 10.200.0.1:42426"), 1);

  // The receiver punches back to the endpoint that came with the envelope.
  transport->registerPeerEndpoint(b.key, kHostB + ":42424");
  EXPECT_TRUE(QCoro::waitFor(transport->sendSecure(b.key, "with-endpoint", b.deviceId)));
  EXPECT_TRUE(spinUntil(
      [&] {
        return countLogs("[NAT Hole Punch] Buraco UDP perfurado com nó " + shortKey(b.key) +
                         " em 10.200.0.2:42426") > 0;
      },
      30s));
}

TEST_F(DirectTransportTest, OnlyTheDeviceThePacketProvedIsCachedAndPunched) {
  const struct {
    const char* name;
    std::optional<QString> authenticated;
    bool remembered;
  } cases[] = {
      {"the device it claims", b.key, true},
      {"a replay", std::nullopt, false},
      {"an envelope of another device", c.key, false},
  };
  // The peer learns its public endpoint, so its packets carry one to punch back to.
  auto stun = startPeer({"--stun-responder", "3478"});
  auto peer = startPeer({"--seed", b.seed, "--stun-server", kHostB + ":3478"});
  ASSERT_TRUE(peer->waitFor("endpoint").has_value());
  peer->command({{"cmd", "register"},
                 {"key", a.key.toStdString()},
                 {"endpoint", (kHostA + ":42424").toStdString()}});
  const std::string punched =
      ("[NAT Hole Punch] Buraco UDP perfurado com nó " + shortKey(a.key)).toStdString();
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    discovered.clear();
    authenticatedDevice = testCase.authenticated;
    auto transport = startTransport(quietOptions());
    const qsizetype before = peer->events().size();
    const auto sentSince = [&]() -> std::optional<Json> {
      for (qsizetype i = before; i < peer->events().size(); ++i) {
        if (peer->events()[i]["event"] == "sent") return peer->events()[i];
      }
      return std::nullopt;
    };
    peer->command(sendCommand(a, testCase.name));
    ASSERT_TRUE(spinUntil([&] { return sentSince().has_value(); }, 30s));
    const auto sent = sentSince();
    // Settled either way, so acknowledged either way.
    EXPECT_TRUE((*sent)["ok"].get<bool>());
    // The punch leaves before the acknowledgement; give it time to arrive.
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(transport->cachedEndpoint(b.key).has_value(), testCase.remembered);
    EXPECT_EQ(discovered.contains(b.key + "@" + kHostB), testCase.remembered);
    const auto punches = std::count_if(peer->events().begin() + before, peer->events().end(),
                                       [&](const Json& e) {
                                         return e["event"] == "log" &&
                                                e["text"].get<std::string>().starts_with(punched);
                                       });
    EXPECT_EQ(punches > 0, testCase.remembered);
    QCoro::waitFor(transport->stop());
  }
}

// Beacons and UDP datagrams come from anyone: only well-formed peer keys reach the cache.
TEST_F(DirectTransportTest, MalformedPeerKeysAreNeverCachedOrReported) {
  P2PTransportOptions options = quietOptions();
  auto transport = startTransport(options);
  QUdpSocket stranger;
  ASSERT_TRUE(stranger.bind(QHostAddress(kHostA), 0));
  const auto beacon = [&](const QString& key) {
    const Json message{{"type", "brindamel_beacon"}, {"pubkey", key.toStdString()}};
    stranger.writeDatagram(QByteArray::fromStdString(message.dump()), QHostAddress(kHostA),
                           options.beaconPort);
  };
  const auto udp = [&](const char* type, const QString& key) {
    Json message{{"t", type}, {"from", key.toStdString()}};
    if (std::string_view(type) == "p2p_udp_packet") {
      message["packet"] = {{"type", "brindamel_ping"}, {"sender_pubkey", key.toStdString()}};
    }
    stranger.writeDatagram(QByteArray::fromStdString(message.dump()), QHostAddress(kHostA),
                           options.voipPort);
  };
  const QString malformed[] = {QString(60000, u'a'), QString(64, u'A'), b.key.left(63),
                               b.key.left(63) + u'g', b.key + u'0'};
  for (const QString& key : malformed) {
    beacon(key);
    for (const char* type : {"p2p_punch", "p2p_punch_ack", "p2p_udp_packet"}) udp(type, key);
  }
  // Well-formed keys last, on both sockets: once they are in, the others have been read.
  beacon(b.key);
  udp("p2p_punch", c.key);
  ASSERT_TRUE(spinUntil([&] { return discovered.size() >= 2; }, 30s));
  spinUntil([] { return false; }, 200ms);
  discovered.sort();
  QStringList expected{b.key + "@" + kHostA, c.key + "@" + kHostA};
  expected.sort();
  EXPECT_EQ(discovered, expected);
  for (const QString& key : malformed) {
    EXPECT_FALSE(transport->cachedEndpoint(key).has_value());
  }
  EXPECT_EQ(transport->cachedEndpoint(b.key), kHostA + ":42424");
}

// A ping inside a UDP packet names no port, so its pong has no address: that must not make this
// device beacon to every host it knows.
TEST_F(DirectTransportTest, PacketsFromStrangersNeverStartABeacon) {
  P2PTransportOptions options = quietOptions();
  options.beaconPort = 42445;
  options.beaconInterval = std::chrono::hours(1);
  auto peer = startPeer({"--seed", b.seed, "--listen-udp", "42445"});
  auto transport = startTransport(options);
  const auto beacons = [&] {
    return std::count_if(peer->events().begin(), peer->events().end(), [](const Json& e) {
      return e["event"] == "udp" && e["data"].get<std::string>().find("brindamel_beacon") !=
                                        std::string::npos;
    });
  };
  // The one beacon of start().
  ASSERT_TRUE(spinUntil([&] { return beacons() > 0; }, 30s));
  spinUntil([] { return false; }, 300ms);
  const auto atStart = beacons();

  QUdpSocket stranger;
  ASSERT_TRUE(stranger.bind(QHostAddress(kHostA), 0));
  const Json ping{{"t", "p2p_udp_packet"},
                  {"from", c.key.toStdString()},
                  {"packet", {{"type", "brindamel_ping"}, {"sender_pubkey", c.key.toStdString()}}}};
  for (int i = 0; i < 5; ++i) {
    stranger.writeDatagram(QByteArray::fromStdString(ping.dump()), QHostAddress(kHostA),
                           options.voipPort);
  }
  // Once the pings were handled, a punch reaches the same listener.
  spinUntil([] { return false; }, 300ms);
  transport->punchHoleTo(kHostB + ":42445", b.key);
  ASSERT_TRUE(peer->waitFor("udp", [](const Json& e) {
    return e["data"].get<std::string>().find("p2p_punch") != std::string::npos;
  }));
  spinUntil([] { return false; }, 300ms);
  EXPECT_EQ(beacons(), atStart);
}

TEST_F(DirectTransportTest, BroadcastAndOwnAddressesAreNeverTargets) {
  auto transport = startTransport(quietOptions());
  auto peer = startPeer({"--seed", b.seed});
  for (const QString& host : {QStringLiteral("10.200.0.255"), QStringLiteral("255.255.255.255"),
                              QStringLiteral("224.0.0.1"), QStringLiteral("0.0.0.0"),
                              QStringLiteral("127.0.0.2")}) {
    SCOPED_TRACE(host.toStdString());
    transport->registerPeerEndpoint(b.key, host + ":42426");
    EXPECT_FALSE(transport->cachedEndpoint(b.key).has_value());
    transport->punchHoleTo(host + ":42426", b.key);
    // The service's own record of the peer is no more trusted than the cache.
    peerAddress = host + ":42426";
    EXPECT_FALSE(QCoro::waitFor(transport->sendSecure(b.key, "to-" + host, b.deviceId)));
  }
  // The peer's unicast address is reached by both; datagrams keep their order on this link.
  peerAddress = kHostB + ":42426";
  EXPECT_FALSE(QCoro::waitFor(transport->sendSecure(b.key, "unicast", b.deviceId)));
  transport->punchHoleTo(kHostB + ":42426", b.key);
  const auto packet = peer->waitFor("packet");
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ((*packet)["envelope"], "unicast");
  ASSERT_TRUE(peer->waitFor("log", [](const Json& e) {
    return e["text"].get<std::string>().starts_with("[NAT Hole Punch] Buraco UDP perfurado");
  }));
  const auto punches = [&] {
    int count = 0;
    for (const Json& e : peer->events()) {
      count += e["event"] == "log" &&
               e["text"].get<std::string>().starts_with("[NAT Hole Punch] Buraco UDP perfurado");
    }
    return count;
  };
  // The three punch datagrams may still be on their way when the first one is logged.
  spinUntil([&] { return punches() >= 3; }, 30s);
  spinUntil([] { return false; }, 300ms);
  EXPECT_EQ(punches(), 3);
}

// Answers every request with "1" and 2 KiB more, and never closes.
class OverlongReplier final : public QTcpServer {
 protected:
  void incomingConnection(qintptr descriptor) override {
    // A stream that, unlike QTcpSocket, stays open when the peer ends its sending side.
    auto* stream = new P2PTcpStream(static_cast<int>(descriptor), this);
    QObject::connect(stream, &P2PTcpStream::received, stream, [stream](const QByteArray&) {
      stream->write(QByteArray("1") + QByteArray(2048, 'a'));
    });
  }
};

TEST_F(DirectTransportTest, AnOverlongReplyEndsTheExchangeAtOnce) {
  OverlongReplier liar;
  ASSERT_TRUE(liar.listen(QHostAddress(kHostA), 0));
  P2PTransportOptions options = quietOptions();
  options.replyTimeout = std::chrono::minutes(1);
  auto transport = startTransport(options);
  transport->registerPeerEndpoint(b.key, kHostA + ":" + QString::number(liar.serverPort()));
  std::optional<bool> delivered;
  QCoro::connect(transport->sendSecure(b.key, "envelope", b.deviceId), transport.get(),
                 [&delivered](bool ok) { delivered = ok; });
  ASSERT_TRUE(spinUntil([&] { return delivered.has_value(); }, 30s));
  EXPECT_FALSE(*delivered);
}

TEST_F(DirectTransportTest, AHandlerThatNeverFinishesReleasesItsConnection) {
  auto peer = startPeer({"--seed", b.seed, "--hang", "--serve-timeout-ms", "300"});
  const Json packet{{"type", "v2"}, {"sender_pubkey", c.key.toStdString()}, {"envelope", "e"}};
  RawTcpClient client(kHostB, 42424);
  ASSERT_TRUE(client.sendAll(QByteArray::fromStdString(packet.dump())));
  client.shutdownWrite();
  RawTcpClient::End end;
  EXPECT_EQ(client.readToEnd(&end), QByteArray());
  EXPECT_NE(end, RawTcpClient::End::timedOut);
  EXPECT_TRUE(peer->waitFor("packet").has_value());
}

// The name server of this namespace (10.200.0.1:53) is the test, silent until the end; the
// resolver waits 30 s for it.
TEST_F(DirectTransportTest, StunNameLookUpsHoldNeitherStartNorTheOtherServers) {
  QUdpSocket nameServer;
  ASSERT_TRUE(nameServer.bind(QHostAddress(kHostA), 53));
  auto stun = startPeer({"--stun-responder", "3478"});
  const auto startTransportAsking = [&](QStringList servers,
                                        std::chrono::milliseconds lookupTimeout, bool& started) {
    P2PTransportOptions options = quietOptions();
    options.stunServers = std::move(servers);
    options.stunLookupTimeout = lookupTimeout;
    P2PTransport::Callbacks callbacks;
    callbacks.onPublicEndpointResolved = [this](const StunEndpoint& endpoint) {
      publicEndpoints << endpoint.toString();
    };
    auto transport = std::make_unique<P2PTransport>(a.key, std::move(callbacks), options);
    QCoro::connect(transport->start(), transport.get(), [&started] { started = true; });
    return transport;
  };

  // Even a look-up allowed a minute does not hold start().
  bool started = false;
  auto waiting = startTransportAsking({QStringLiteral("stun.silent.test:3478")}, 1min, started);
  EXPECT_TRUE(spinUntil([&] { return started; }, 30s));
  EXPECT_TRUE(spinUntil([&] { return nameServer.hasPendingDatagrams(); }, 30s));
  QCoro::waitFor(waiting->stop());
  waiting.reset();

  // With the usual bound, the silent name is given up and the next server asked.
  started = false;
  auto transport = startTransportAsking(
      {QStringLiteral("stun.silent.test:3478"), kHostB + ":3478"}, 2s, started);
  // Well under the resolver's own 30 s, which would otherwise decide it.
  EXPECT_TRUE(spinUntil([&] { return !publicEndpoints.isEmpty(); }, 20s));
  EXPECT_EQ(publicEndpoints.value(0), kHostA + ":42426");

  // Refuse every query now, so no look-up is left waiting for the resolver's 30 s.
  const auto refuseAll = [&] {
    while (nameServer.hasPendingDatagrams()) {
      const QNetworkDatagram query = nameServer.receiveDatagram();
      QByteArray answer = query.data();
      if (answer.size() < 12) continue;
      answer[2] = static_cast<char>(0x80 | (answer[2] & 0x01));  // an answer, recursion as asked
      answer[3] = static_cast<char>(0x85);                      // recursion available, refused
      nameServer.writeDatagram(answer, query.senderAddress(), static_cast<quint16>(query.senderPort()));
    }
    return false;
  };
  spinUntil(refuseAll, 1s);
  QCoro::waitFor(transport->stop());
}

// Adopting an account replaces the service's transport from inside the handling of the packet that
// brought the grant. Dropped there, the transport takes the connection with it and nothing may
// touch it afterwards; retired (stopped, then let go once it has answered), the packet is still
// acknowledged.
TEST_F(DirectTransportTest, ATransportReplacedWhileItHandsOverAPacket) {
  const struct {
    const char* name;
    bool retire;
    bool acknowledged;
  } cases[] = {
      {"dropped at once", false, false},
      {"retired", true, true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    packets.clear();
    std::unique_ptr<P2PTransport> transport = startTransport(quietOptions());
    const QPointer<P2PTransport> watched(transport.get());
    duringPacket = [&] {
      if (!testCase.retire) {
        transport.reset();
        return;
      }
      QCoro::connect([](std::unique_ptr<P2PTransport> old) -> QCoro::Task<void> {
        co_await old->stop();
        co_await old->finishServing();
      }(std::move(transport)), qApp, [] {});
    };
    const Json packet{{"type", "v2"}, {"sender_pubkey", c.key.toStdString()}, {"envelope", "grant"}};
    std::atomic<bool> done = false;
    QByteArray reply;
    std::thread sender([&] {
      RawTcpClient client(kHostA, 42424);
      client.sendAll(QByteArray::fromStdString(packet.dump()));
      client.shutdownWrite();
      RawTcpClient::End end;
      reply = client.readToEnd(&end);
      done = true;
    });
    const bool finished = spinUntil([&] { return done.load(); }, 30s);
    sender.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(packets.size(), 1);
    EXPECT_EQ(reply.startsWith('1'), testCase.acknowledged) << reply.toStdString();
    EXPECT_TRUE(spinUntil([&] { return !watched; }, 30s)) << "the replaced transport is let go";
    duringPacket = nullptr;
  }
}

// A request of many megabytes takes a while to read; the event loop must keep turning meanwhile.
TEST_F(DirectTransportTest, LargeRequestsAreReadBesideTheEventLoop) {
  auto transport = startTransport(quietOptions());
  const Json packet{{"type", "v2"},
                    {"sender_pubkey", c.key.toStdString()},
                    {"envelope", std::string(6 * kMiB, 'e')},
                    {"tcp_port", 42424}};
  const QByteArray request = QByteArray::fromStdString(packet.dump());
  std::atomic<bool> done = false;
  QByteArray reply;
  // Blocking, so it runs beside this thread, whose event loop serves the request.
  std::thread sender([&] {
    RawTcpClient client(kHostA, 42424);
    client.sendAll(request);
    client.shutdownWrite();
    RawTcpClient::End end;
    reply = client.readToEnd(&end);
    done = true;
  });
  QElapsedTimer sinceTick;
  sinceTick.start();
  qint64 longestGap = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    longestGap = std::max(longestGap, sinceTick.restart());
  });
  ticker.start(10);
  const bool finished = spinUntil([&] { return done.load(); }, 60s);
  sender.join();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(reply.startsWith('1'));
  ASSERT_EQ(packets.size(), 1);
  EXPECT_EQ(packets.front().size(), c.key.size() + kHostA.size() + 2 + 6 * kMiB);
  // Reading 6 MiB on this thread stops it for about three seconds in this build (longer on a
  // loaded machine); a read beside it leaves only the machine's own pauses.
  EXPECT_LT(longestGap, 2000);
}

}  // namespace
}  // namespace brindamel
