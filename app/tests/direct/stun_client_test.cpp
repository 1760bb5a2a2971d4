/*
 * Checks StunClient byte by byte, with no socket involved: requests are compared with literal
 * headers, and answers are built in memory and handed to the parser. One builder wraps attributes
 * in a 20-byte header, so each case changes a single part of an otherwise valid packet. An answer
 * that does not qualify must give an empty optional, while a short transaction id throws.
 */
#include "network/stun_client.h"

#include "core/errors.h"

#include <gtest/gtest.h>

namespace brindamel {
namespace {

// Takes ints so that values above 127, such as 0xE1, can be listed without a cast each.
QByteArray bytes(std::initializer_list<int> values) {
  QByteArray out;
  for (int v : values) out.append(static_cast<char>(v));
  return out;
}

const QByteArray kTransactionId = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});

// A binding success answer for kTransactionId carrying `attributes`.
QByteArray answer(const QByteArray& attributes, int type = 0x0101,
                  const QByteArray& transactionId = kTransactionId) {
  // The length field counts the attributes only, not the 20-byte header: kXorMapped gives 12. The
  // type is split high byte first.
  QByteArray out = bytes({type >> 8, type & 0xFF, int(attributes.size() >> 8),
                          int(attributes.size() & 0xFF), 0x21, 0x12, 0xA4, 0x42});
  return out + transactionId + attributes;
}

// XOR-MAPPED-ADDRESS for 192.0.0.1 port 1 (the values of the protocol's own worked example).
const QByteArray kXorMapped = bytes({0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x21, 0x13,
                                     0xE1, 0x12, 0xA4, 0x43});

TEST(StunClient, BindingRequestIsHeaderWithTransactionId) {
  EXPECT_EQ(StunClient::createBindingRequest(kTransactionId),
            bytes({0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}) + kTransactionId);
  // Only the first 12 bytes of a longer id are used; a shorter one is refused.
  EXPECT_EQ(StunClient::createBindingRequest(kTransactionId + "xyz").mid(8), kTransactionId);
  EXPECT_THROW(StunClient::createBindingRequest(kTransactionId.left(11)), InvalidArgumentError);
}

TEST(StunClient, ParsesXorMappedAddress) {
  // Port and address are XORed with the cookie: 0x2113 ^ 0x2112 is 1, and E1 12 A4 43 ^ 21 12 A4
  // 42 is C0 00 00 01, or 192.0.0.1.
  const auto endpoint = StunClient::parseBindingResponse(answer(kXorMapped), kTransactionId);
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->ip, "192.0.0.1");
  EXPECT_EQ(endpoint->port, 1);
  EXPECT_EQ(endpoint->toString(), "192.0.0.1:1");
  // Only the first 29 characters are compared, which leaves the value of the third field open.
  EXPECT_EQ(endpoint->toJson().dump().substr(0, 29), R"({"ip":"192.0.0.1","port":1,"r)");
}

TEST(StunClient, SkipsOtherAttributesWithPadding) {
  // A 5-byte attribute takes 4 + 8 bytes; an IPv6 XOR-MAPPED-ADDRESS is skipped.
  const QByteArray software = bytes({0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0});
  QByteArray ipv6 = bytes({0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x21, 0x13});
  // Family and port take 4 bytes and the address 16, together the declared length of 0x14.
  ipv6.append(16, '\x00');
  for (const QByteArray& attributes : {software + kXorMapped, ipv6 + kXorMapped}) {
    const auto endpoint = StunClient::parseBindingResponse(answer(attributes), kTransactionId);
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->toString(), "192.0.0.1:1");
  }
}

TEST(StunClient, RefusesWhatIsNotOurSuccessAnswer) {
  QByteArray otherId = kTransactionId;
  otherId[11] = 13;
  QByteArray ipv6Only = bytes({0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x21, 0x13});
  ipv6Only.append(16, '\x00');
  QByteArray badCookie = answer(kXorMapped);
  // Byte 7 is the last one of the cookie, after type, length and three cookie bytes.
  badCookie[7] = 0x43;
  const struct {
    const char* name;
    QByteArray data;
  } cases[] = {
      {"other transaction", answer(kXorMapped, 0x0101, otherId)},
      {"error answer", answer(kXorMapped, 0x0111)},
      {"bad cookie", badCookie},
      {"ipv6 only", answer(ipv6Only)},
      {"attribute past the end", answer(kXorMapped).left(20 + 11)},
      {"no attributes", answer({})},
      {"shorter than a header", answer(kXorMapped).left(19)},
  };
  // The cut at 20 + 11 drops the last address byte, though the attribute still declares 8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(StunClient::parseBindingResponse(c.data, kTransactionId).has_value());
  }
}

}  // namespace
}  // namespace brindamel
