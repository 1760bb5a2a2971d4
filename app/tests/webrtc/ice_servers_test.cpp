#include "platform/webrtc/gst/gst_ice_servers.h"

#include <gtest/gtest.h>

namespace brindamel::webrtc::gst {
namespace {

TEST(GstIceServers, TurnAddressesCarryEscapedCredentials) {
  const struct {
    const char* name;
    const char* url;
    const char* user;
    const char* password;
    const char* expected;  // nullptr: refused
  } cases[] = {
      {"time-limited user name keeps its colon escaped", "turn:turn.example.org:3478?transport=udp",
       "1765000000:9f86d081884c7d65", "k/3+Zq==",
       "turn://1765000000%3A9f86d081884c7d65:k%2F3%2BZq%3D%3D@turn.example.org:3478?transport=udp"},
      {"turns over tcp, default port", "turns:relay.example.org?transport=tcp", "u", "p",
       "turns://u:p@relay.example.org:5349?transport=tcp"},
      {"turn without transport, default port", "turn:10.0.0.1", "a@b", "c d",
       "turn://a%40b:c%20d@10.0.0.1:3478"},
      {"non-ASCII credentials", "turn:10.0.0.1:5000", "usuário", "senha",
       "turn://usu%C3%A1rio:senha@10.0.0.1:5000"},
      {"bracketed IPv6", "turn:[::1]:3478", "u", "p", "turn://u:p@[::1]:3478"},
      {"no credentials", "turn:10.0.0.1:3478", "", "", nullptr},
      {"port out of range", "turn:10.0.0.1:70000", "u", "p", nullptr},
      {"unknown query", "turn:10.0.0.1?transport=sctp", "u", "p", nullptr},
      {"user info smuggled into the host", "turn:evil@10.0.0.1", "u", "p", nullptr},
      {"other scheme", "http://10.0.0.1", "u", "p", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = gstTurnUrl(QString::fromUtf8(c.url), QString::fromUtf8(c.user), QString::fromUtf8(c.password));
    if (c.expected) {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->toStdString(), c.expected);
    } else {
      EXPECT_FALSE(url.has_value()) << url->toStdString();
    }
  }
}

TEST(GstIceServers, KeepsOneStunServerAndEveryTurnServer) {
  const QList<IceServer> servers = {
      {{QStringLiteral("stun:127.0.0.1:3479"), QStringLiteral("stun:stun.example.org")}, {}, {}},
      {{QStringLiteral("turn:127.0.0.1:3478?transport=udp"), QStringLiteral("turn:127.0.0.1:3478?transport=tcp")},
       QStringLiteral("1:x"), QStringLiteral("y")},
  };
  const GstIceServers result = gstIceServers(servers);
  EXPECT_EQ(result.stunServer, QStringLiteral("stun://127.0.0.1:3479"));
  EXPECT_EQ(result.turnServers,
            QStringList({QStringLiteral("turn://1%3Ax:y@127.0.0.1:3478?transport=udp"),
                         QStringLiteral("turn://1%3Ax:y@127.0.0.1:3478?transport=tcp")}));
}

TEST(IceServerMap, KeepsOnlyStunAndTurnAddresses) {
  const auto server = IceServer::fromMap({{QStringLiteral("urls"),
                                           QVariantList{QStringLiteral("stun:a:1"), QStringLiteral("http://b"),
                                                        QStringLiteral("turns:c:2")}},
                                          {QStringLiteral("username"), QStringLiteral("u")},
                                          {QStringLiteral("credential"), QStringLiteral("p")}});
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->urls, QStringList({QStringLiteral("stun:a:1"), QStringLiteral("turns:c:2")}));
  EXPECT_FALSE(IceServer::fromMap({{QStringLiteral("urls"), QStringLiteral("ftp://x")}}).has_value());
  EXPECT_EQ(IceServer::fromMap({{QStringLiteral("urls"), QStringLiteral("stun:x")}})->urls,
            QStringList{QStringLiteral("stun:x")});
}

}  // namespace
}  // namespace brindamel::webrtc::gst
