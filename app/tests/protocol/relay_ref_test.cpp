/*
 * Pins how a relay reference is cleaned up, read from JSON, written back and compared. Address
 * text goes through normalizeUrl, which gives either one canonical form or nullopt; fromJson
 * applies the same cleanup to "u" and treats the token "t" as optional. The last test builds
 * references directly, to show that equality looks at the token while dedupe looks at the address.
 * The tests share no state, so each can run alone.
 */
#include "protocol/relay_ref.h"

#include <gtest/gtest.h>

namespace brindamel {
namespace {

TEST(RelayRef, NormalizesAddresses) {
  const QString long300 = QStringLiteral("https://r.example.com/") + QString(300 - 22, u'a');
  const struct {
    QString input;
    std::optional<QString> expected;
  } cases[] = {
      {QStringLiteral("  Relay.Example.COM/ "), QStringLiteral("https://relay.example.com")},
      {QStringLiteral("HTTPS://Relay.Example.com:443//"), QStringLiteral("https://relay.example.com")},
      {QStringLiteral("https://relay.example.com:8443/a/b/"), QStringLiteral("https://relay.example.com:8443/a/b")},
      {QStringLiteral("http://192.168.0.10:8080/r/"), QStringLiteral("http://192.168.0.10:8080/r")},
      {QStringLiteral("http://localhost"), QStringLiteral("http://localhost")},
      {QStringLiteral("http://LOCALHOST:9000"), QStringLiteral("http://localhost:9000")},
      {QStringLiteral("http://caixa.local/"), QStringLiteral("http://caixa.local")},
      {QStringLiteral("http://[::1]:8080"), QStringLiteral("http://[::1]:8080")},
      {QStringLiteral("http://10.0.0.2"), QStringLiteral("http://10.0.0.2")},
      {QStringLiteral("http://127.0.0.1"), QStringLiteral("http://127.0.0.1")},
      {QStringLiteral("http://172.16.0.1"), QStringLiteral("http://172.16.0.1")},
      {QStringLiteral("http://172.31.255.255"), QStringLiteral("http://172.31.255.255")},
      {QStringLiteral("http://192.168.1.1"), QStringLiteral("http://192.168.1.1")},
      {QStringLiteral("http://relay.example.com:80"), std::nullopt},
      {QStringLiteral("http://172.32.0.1"), std::nullopt},
      {QStringLiteral("http://192.169.0.1"), std::nullopt},
      {QStringLiteral("http://10.0.0"), std::nullopt},       // three parts, though a parser widens it
      {QStringLiteral("http://10.0.0.256"), std::nullopt},
      {QStringLiteral("http://169.254.1.1"), std::nullopt},
      {QStringLiteral("ftp://relay.example.com"), std::nullopt},
      {QStringLiteral("https://relay.example.com/?a=1"), std::nullopt},
      {QStringLiteral("https://relay.example.com/#x"), std::nullopt},
      {QStringLiteral("https://ana@relay.example.com"), std::nullopt},
      {QStringLiteral("https://@relay.example.com"), std::nullopt},
      {QStringLiteral("   "), std::nullopt},
      {long300, long300},
      {long300 + u'a', std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.toStdString());
    EXPECT_EQ(RelayRef::normalizeUrl(c.input), c.expected);
  }
}

TEST(RelayRef, ReadsAndWritesItsJson) {
  // The unknown key "x" is ignored on reading and so is missing from the text written back, as is
  // "t" when there is no token.
  const auto plain = RelayRef::fromJson(Json::parse(R"({"u":"Relay.example.com/","x":1})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->u(), QStringLiteral("https://relay.example.com"));
  EXPECT_EQ(toJsonText(plain->toJson()), QStringLiteral(R"({"u":"https://relay.example.com"})"));

  const std::string token256(256, 't');
  const struct {
    // A bad token costs only the token, not the relay: empty, 257 characters long or a number, it
    // reads as nullopt, while 256 characters are still kept.
    Json t;
    std::optional<QString> kept;
  } tokens[] = {{"", std::nullopt},
                {token256, QString::fromStdString(token256)},
                {token256 + "t", std::nullopt},
                {42, std::nullopt}};
  for (const auto& c : tokens) {
    // Cut to 20 characters, so that a failing long token does not flood the trace.
    SCOPED_TRACE(c.t.dump().substr(0, 20));
    const auto relay = RelayRef::fromJson(Json{{"u", "https://r.example"}, {"t", c.t}});
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->t(), c.kept);
  }
  const auto withToken = RelayRef::fromJson(Json::parse(R"({"u":"https://r.example","t":"abc"})"));
  EXPECT_EQ(toJsonText(withToken->toJson()), QStringLiteral(R"({"u":"https://r.example","t":"abc"})"));

  // Two kinds of bad input differ here: a missing "u" or a value that is no object gives nullopt,
  // but a "u" of the wrong type throws, so callers must handle both.
  EXPECT_EQ(RelayRef::fromJson(Json::parse(R"({"t":"abc"})")), std::nullopt);
  EXPECT_EQ(RelayRef::fromJson(Json::parse(R"("https://r.example")")), std::nullopt);
  EXPECT_THROW(RelayRef::fromJson(Json::parse(R"({"u":5})")), InvalidArgumentError);
}

TEST(RelayRef, EqualityAndDedupe) {
  const RelayRef a(QStringLiteral("https://a.example"));
  const RelayRef aToken(QStringLiteral("https://a.example"), QStringLiteral("tok"));
  const RelayRef b(QStringLiteral("https://b.example"));
  const RelayRef c(QStringLiteral("https://c.example"));
  const RelayRef d(QStringLiteral("https://d.example"));
  EXPECT_NE(a, aToken);
  EXPECT_EQ(a.toJson()["u"], aToken.toJson()["u"]);
  EXPECT_EQ(qHash(aToken), qHash(RelayRef(QStringLiteral("https://a.example"), QStringLiteral("tok"))));
  // Dedupe keeps the first reference for an address, even though a and aToken are unequal; the
  // later one with the token is dropped.
  EXPECT_EQ(RelayRef::dedupe({a, aToken, b}), (QList<RelayRef>{a, b}));
  // Four distinct addresses come back as three: the result is capped, and the earliest entries
  // win.
  EXPECT_EQ(RelayRef::dedupe({a, b, c, d}), (QList<RelayRef>{a, b, c}));
}

}  // namespace
}  // namespace brindamel
