// The mailbox client's HTTP side against a real relay, and its readers of relay answers.
#include "network/mailbox_client.h"
#include "network_test_support.h"

#include "protocol/relay_ref.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using testing::CannedHttpServer;
using testing::RelayProcess;
using testing::TestDevice;
using testing::track;
using testing::waitUntil;

// Returning nullopt leaves the request open without an answer, which keeps it in flight for as
// long as a test needs.
std::optional<CannedHttpServer::Answer> neverAnswer(const QByteArray&, const QByteArray&) {
  return std::nullopt;
}

// Builds the JSON of a fetch answer by joining text. Nothing is escaped, so ids and payloads must
// not contain quotes, backslashes or control characters.
QByteArray fetchAnswer(const QList<QPair<QByteArray, QByteArray>>& envelopes) {
  QByteArray body = R"({"envelopes":[)";
  for (const auto& [id, payload] : envelopes) {
    // A finished envelope ends in "}", so the body ends in "[" only before the first one, and no
    // comma is written there.
    if (!body.endsWith('[')) body += ',';
    body += R"({"id":")" + id + R"(","payload":")" + payload + R"(","created_at":1})";
  }
  return body + "]}";
}

class MailboxClientTest : public ::testing::Test {
protected:
  // Lets objects waiting for deletion go before the next test starts.
  void TearDown() override { testing::drainDeletions(); }
};

TEST_F(MailboxClientTest, DepositFetchAndAckRoundTrip) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  TestDevice device;
  // A trailing "/" must not double the slash before "v2" (the relay would answer 404).
  MailboxClient client(relay.url() + QStringLiteral("/"));

  // Two deposits show that a fetch returns envelopes in the order they were left, and the second
  // that text outside ASCII survives both ways.
  for (const char* payload : {"primeiro", "segundo é UTF-8"}) {
    EXPECT_EQ(QCoro::waitFor(client.depositDetailed(device.mailboxId, QString::fromUtf8(payload),
                                                    std::nullopt, 600)),
              DepositStatus::ok);
  }
  QList<RelayEnvelope> waiting =
      QCoro::waitFor(client.fetchPending(device.mailboxId, device.pubHex, device.signer()));
  ASSERT_EQ(waiting.size(), 2);
  EXPECT_EQ(waiting[0].payload, QStringLiteral("primeiro"));
  EXPECT_EQ(waiting[1].payload, QString::fromUtf8("segundo é UTF-8"));

  // Without a socket the acknowledgement goes as a signed request.
  QCoro::waitFor(client.ack({waiting[0].id}, device.mailboxId, device.pubHex, device.signer()));
  // The relay may answer the acknowledgement just before its removal is visible to a fetch.
  ASSERT_TRUE(testing::waitUntil([&] {
    // Each round overwrites waiting, so the check after the loop looks at the fetch that finally
    // held a single envelope.
    waiting = QCoro::waitFor(client.fetchPending(device.mailboxId, device.pubHex, device.signer()));
    return waiting.size() == 1;
  }));
  EXPECT_EQ(waiting[0].payload, QString::fromUtf8("segundo é UTF-8"));
}

TEST_F(MailboxClientTest, SignedRequestsNeedTheOwnersSignature) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  TestDevice device;
  TestDevice stranger;
  MailboxClient client(relay.url());
  ASSERT_EQ(QCoro::waitFor(client.depositDetailed(device.mailboxId, QStringLiteral("x"),
                                                  std::nullopt, 600)),
            DepositStatus::ok);

  // Stands for a device whose key cannot be used: the signer gives no signature at all, and the
  // fetch ends with an empty list rather than an error.
  const MailboxSigner cannotSign = [](const QString&) { return std::optional<QString>(); };
  EXPECT_TRUE(QCoro::waitFor(client.fetchPending(device.mailboxId, device.pubHex, cannotSign))
                  .isEmpty());
  EXPECT_TRUE(QCoro::waitFor(client.fetchPending(device.mailboxId, device.pubHex,
                                                 device.wrongSigner()))
                  .isEmpty());
  // Another key, even signing correctly, does not own the mailbox.
  EXPECT_TRUE(QCoro::waitFor(client.fetchPending(device.mailboxId, stranger.pubHex,
                                                 stranger.signer()))
                  .isEmpty());

  // Proves that the empty lists above were refusals: the envelope was in the mailbox all along. It
  // also provides the id for the acknowledgements below.
  const QList<RelayEnvelope> mine =
      QCoro::waitFor(client.fetchPending(device.mailboxId, device.pubHex, device.signer()));
  ASSERT_EQ(mine.size(), 1);
  // Acknowledgements that cannot be signed, or are signed wrongly, remove nothing.
  QCoro::waitFor(client.ack({mine[0].id}, device.mailboxId, device.pubHex, cannotSign));
  QCoro::waitFor(client.ack({mine[0].id}, device.mailboxId, device.pubHex, device.wrongSigner()));
  // Acknowledging reports no result, so the only way to see that both attempts failed is to fetch
  // the envelope again.
  EXPECT_EQ(
      QCoro::waitFor(client.fetchPending(device.mailboxId, device.pubHex, device.signer())).size(),
      1);
}

TEST_F(MailboxClientTest, DepositOutcomes) {
  // The limit of 64 bytes is set so that the 65-character envelope below is too large by exactly
  // one.
  RelayProcess relay({QStringLiteral("--deposit-token"), QStringLiteral("segredo"),
                      QStringLiteral("--max-envelope-bytes"), QStringLiteral("64")});
  ASSERT_TRUE(relay.started());
  TestDevice device;

  // A port that was just closed: nothing answers.
  QString deadUrl;
  {
    // The relay is needed only for its address; leaving the block ends it.
    RelayProcess gone;
    ASSERT_TRUE(gone.started());
    deadUrl = gone.url();
  }

  struct Case {
    const char* name;
    QString url;
    std::optional<QString> token;
    QString envelope;
    qint64 ttl;
    // retry means that the same deposit may still succeed later, as with a missing connection or a
    // token that was not accepted. rejected is for answers about the deposit itself, its size or
    // its lifetime, where repeating it unchanged would not help.
    DepositStatus expected;
  };
  const QString small = QStringLiteral("envelope");
  const QString large(65, QLatin1Char('x'));
  const Case cases[] = {
      {"right token", relay.url(), QStringLiteral("segredo"), small, 600, DepositStatus::ok},
      {"no token: 403", relay.url(), std::nullopt, small, 600, DepositStatus::retry},
      {"empty token sends no header", relay.url(), QString(), small, 600, DepositStatus::retry},
      {"wrong token", relay.url(), QStringLiteral("outro"), small, 600, DepositStatus::retry},
      {"too large: 413", relay.url(), QStringLiteral("segredo"), large, 600,
       DepositStatus::rejected},
      {"bad lifetime: 400", relay.url(), QStringLiteral("segredo"), small, 0,
       DepositStatus::rejected},
      {"nobody listening", deadUrl, QStringLiteral("segredo"), small, 600, DepositStatus::retry},
  };
  for (const Case& c : cases) {
    // The address is fixed when a client is built, so each case needs its own.
    MailboxClient client(c.url);
    EXPECT_EQ(QCoro::waitFor(client.depositDetailed(device.mailboxId, c.envelope, c.token, c.ttl)),
              c.expected)
        << c.name;
  }
}

TEST_F(MailboxClientTest, InfoOfARealRelayAndABlankAddress) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  MailboxClient client(relay.url());
  const std::optional<RelayInfo> info = QCoro::waitFor(client.fetchInfo());
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->isBrindamelV2());
  EXPECT_TRUE(info->supportsBlobs());
  EXPECT_FALSE(info->depositTokenRequired);

  // An address of nothing but spaces counts as none, and the client falls back to the default
  // relay. No request is made here; only the chosen address is read.
  MailboxClient blank(QStringLiteral("   "));
  EXPECT_EQ(blank.url(), QString::fromLatin1(kDefaultRelayUrl.data()));
}

TEST(RelayInfoTest, ReadsOnlyWhatItUnderstands) {
  struct Case {
    const char* json;
    // Whether the answer is accepted at all. This is separate from v2: an answer from another
    // service or with another protocol number still parses, it just does not count as a relay of
    // this kind.
    bool parses;
    bool v2;
    bool blobs;
    std::optional<QString> operatorName;
  };
  // A known field of the wrong type refuses the whole answer, as with the numeric implementation
  // and the limit given as text. An element of features that is not text, like the 7, is skipped,
  // and a blank operator name is read as no name.
  const Case cases[] = {
      {R"({"service":"brindamel-relay","protocol":2,"features":["blob",7],"operator":"Ana"})",
       true, true, true, QStringLiteral("Ana")},
      {R"({"service":"brindamel-relay","protocol":3})", true, false, false, std::nullopt},
      {R"({"service":"outro","protocol":2})", true, false, false, std::nullopt},
      {R"({"service":"brindamel-relay","protocol":2,"implementation":5})", false, false, false,
       std::nullopt},
      {R"({"service":"brindamel-relay","protocol":2,"operator":"   "})", true, true, false,
       std::nullopt},
      // The blob object alone does not make a relay take blobs.
      {R"({"service":"brindamel-relay","protocol":2,"blob":{"available":true}})", true, true,
       false, std::nullopt},
      {R"({"service":"brindamel-relay","protocol":2,"limits":{"max_envelope_bytes":"1"}})", false,
       false, false, std::nullopt},
      {R"([1])", false, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // The result is dereferenced without a check, so each json above has to be well-formed; only
    // its content may be wrong.
    const std::optional<RelayInfo> info = RelayInfo::fromJson(*parseStrictJson(std::string_view(c.json)));
    ASSERT_EQ(info.has_value(), c.parses) << c.json;
    // For a refused answer there is nothing more to compare.
    if (!info) continue;
    EXPECT_EQ(info->isBrindamelV2(), c.v2) << c.json;
    EXPECT_EQ(info->supportsBlobs(), c.blobs) << c.json;
    EXPECT_EQ(info->operatorName, c.operatorName) << c.json;
  }
}

TEST(RelayEnvelopeTest, OneBadElementRefusesTheWholeList) {
  struct Case {
    const char* json;
    // nullopt means that the list is refused, which differs from 0, a valid answer with nothing
    // waiting.
    std::optional<int> count;
  };
  // A null or absent list counts as empty, while a value of another type is refused. created_at
  // may be missing, as in the second envelope of the third case, but if present it has to be a
  // number. In the fourth case the first envelope is good, yet it is not returned, because the
  // second has no payload.
  const Case cases[] = {
      {R"({"envelopes":null})", 0},
      {R"({})", 0},
      {R"({"envelopes":[{"id":"1","payload":"p","created_at":5},{"id":"2","payload":"q"}]})", 2},
      {R"({"envelopes":[{"id":"1","payload":"p"},{"id":"2"}]})", std::nullopt},
      {R"({"envelopes":[{"id":1,"payload":"p"}]})", std::nullopt},
      {R"({"envelopes":[{"id":"1","payload":"p","created_at":"5"}]})", std::nullopt},
      {R"({"envelopes":"x"})", std::nullopt},
  };
  for (const Case& c : cases) {
    const Json body = *parseStrictJson(std::string_view(c.json));
    QString error;
    const auto list = RelayEnvelope::listFromJson(jsonMember(body, "envelopes"), &error);
    ASSERT_EQ(list.has_value(), c.count.has_value()) << c.json;
    if (list) {
      EXPECT_EQ(list->size(), *c.count) << c.json;
    }
  }
}

TEST(MailboxIdTest, NeedsEvenLengthHex) {
  const QString id = MailboxClient::mailboxIdFor(QString(64, QLatin1Char('a')));
  EXPECT_EQ(id.size(), 64);
  EXPECT_EQ(id, id.toLower());
  // The case of the key's hex digits does not matter: both spellings lead to the same mailbox.
  EXPECT_EQ(MailboxClient::mailboxIdFor(QString(64, QLatin1Char('A'))), id);
  // Three digits do not make whole bytes; "zz" below has an even length but is not hex. Both throw
  // instead of giving an id that no owner could match.
  EXPECT_THROW(MailboxClient::mailboxIdFor(QStringLiteral("abc")), InvalidArgumentError);
  EXPECT_THROW(MailboxClient::mailboxIdFor(QStringLiteral("zz")), InvalidArgumentError);
}

TEST_F(MailboxClientTest, RequestsWaitingWhenTheClientGoesEndAtOnce) {
  CannedHttpServer silent(neverAnswer);
  TestDevice device;
  // Held by a pointer so that the test can destroy the client in the middle of its requests.
  auto client = std::make_unique<MailboxClient>(silent.url());
  const auto fetched =
      track(client->fetchPending(device.mailboxId, device.pubHex, device.signer()));
  const auto deposited =
      track(client->depositDetailed(device.mailboxId, QStringLiteral("x"), std::nullopt, 60));
  const auto acknowledged =
      track(client->ack({QStringLiteral("1")}, device.mailboxId, device.pubHex, device.signer()));
  const auto online = track(client->presence(device.mailboxId, QString(64, QLatin1Char('a'))));
  const auto info = track(client->fetchInfo());
  // All five requests have to reach the server first. Otherwise the client might be destroyed
  // before some were sent, and the test would not cover requests in flight.
  ASSERT_TRUE(waitUntil([&] { return silent.requests() == 5; }));

  client.reset();
  // A single pass of the event loop has to be enough. The server never answers, so a task that is
  // done after this was ended by the client's destruction and not by a reply.
  QCoreApplication::processEvents();
  // Each task completes with the value it gives on failure, so code awaiting it resumes instead of
  // hanging.
  EXPECT_TRUE(fetched->done && fetched->value.isEmpty());
  EXPECT_TRUE(deposited->done);
  EXPECT_EQ(deposited->value, DepositStatus::retry);
  EXPECT_TRUE(acknowledged->done);
  // The value is an optional, so this checks that nothing is known, not that the other side is
  // offline.
  EXPECT_TRUE(online->done && !online->value);
  EXPECT_TRUE(info->done && !info->value);
}

TEST_F(MailboxClientTest, AnswersAreCapped) {
  const QByteArray under = R"({"online":true})";
  // Spaces after the JSON leave it valid, so a refusal of the padded answer can only come from its
  // length.
  const QByteArray padding(MailboxClient::kMaxInfoAnswerBytes, ' ');
  const QByteArray info = R"({"service":"brindamel-relay","protocol":2})";
  // Control characters that would forge a log line, in a body far longer than any log line.
  const QByteArray refusal = "linha\r\n[Relay] forjada\x1b[2J" + QByteArray(20'000'000, 'r');
  // The payload alone is as long as the cap, so the JSON around it takes the answer past the
  // limit.
  const QByteArray hugePayload(MailboxClient::kMaxEnvelopeAnswerBytes, 'p');
  // The first part of the path chooses the behaviour. Order matters for "/big/": presence, info
  // and deposit are matched first, and whatever remains is treated as a fetch.
  CannedHttpServer server([&](const QByteArray&, const QByteArray& target)
                              -> std::optional<CannedHttpServer::Answer> {
    if (target.startsWith("/ok/") && target.contains("/presence")) return {{200, under}};
    if (target.startsWith("/ok/") && target.endsWith("/v2/info")) return {{200, info}};
    if (target.startsWith("/big/") && target.contains("/presence")) {
      return {{200, under + QByteArray(MailboxClient::kMaxShortAnswerBytes, ' ')}};
    }
    if (target.startsWith("/big/") && target.endsWith("/v2/info")) return {{200, info + padding}};
    if (target.startsWith("/big/") && target.contains("/deposit")) return {{200, refusal}};
    if (target.startsWith("/big/")) return {{200, fetchAnswer({{"1", hugePayload}})}};
    if (target.startsWith("/refused/")) return {{503, refusal}};
    return {{404, {}}};
  });
  TestDevice device;
  const QString token(64, QLatin1Char('a'));
  // Three clients on one server, told apart only by the path in their address, which the client
  // keeps in front of its own paths.
  MailboxClient small(server.url() + QStringLiteral("/ok"));
  MailboxClient large(server.url() + QStringLiteral("/big"));
  MailboxClient refusing(server.url() + QStringLiteral("/refused"));

  EXPECT_EQ(QCoro::waitFor(small.presence(device.mailboxId, token)), std::optional(true));
  EXPECT_TRUE(QCoro::waitFor(small.fetchInfo()).has_value());
  // The content is the same as in the accepted answers above apart from the padding. Too long an
  // answer is treated as no answer, not cut and read.
  EXPECT_EQ(QCoro::waitFor(large.presence(device.mailboxId, token)), std::nullopt);
  EXPECT_EQ(QCoro::waitFor(large.fetchInfo()), std::nullopt);
  EXPECT_TRUE(QCoro::waitFor(large.fetchPending(device.mailboxId, device.pubHex, device.signer()))
                  .isEmpty());
  // A deposit needs only the status, whatever follows it.
  EXPECT_EQ(QCoro::waitFor(large.depositDetailed(device.mailboxId, QStringLiteral("x"),
                                                 std::nullopt, 60)),
            DepositStatus::ok);

  // Created only now, so that lines logged by the earlier requests are not captured.
  testing::LogCapture log;
  EXPECT_EQ(QCoro::waitFor(refusing.depositDetailed(device.mailboxId, QStringLiteral("x"),
                                                    std::nullopt, 60)),
            DepositStatus::retry);
  const QString prefix = QStringLiteral("[Relay] Depósito recusado por ") + refusing.url() +
                         QStringLiteral(" (503): ");
  const QStringList lines = log.lines().filter(QStringLiteral("Depósito recusado"));
  // The body contains a line break, yet the refusal has to stay a single log entry.
  ASSERT_EQ(lines.size(), 1);
  const QString line = lines[0];
  // An ASSERT, because the excerpt below is cut by the length of this prefix. The failure message
  // is shortened in case the body was logged whole.
  ASSERT_TRUE(line.startsWith(prefix)) << line.left(300).toStdString();
  const QString excerpt = line.mid(prefix.size());
  // 200 characters are kept of a body of more than 20 million.
  EXPECT_EQ(excerpt.size(), 200);
  // The carriage return, line feed and escape are removed without a replacement, so "linha" runs
  // straight into "[Relay]" and only the printable "[2J" is left of the terminal sequence. These
  // 23 characters are followed by 177 of the letter r.
  EXPECT_TRUE(excerpt.startsWith(QStringLiteral("linha[Relay] forjada[2Jrrr")));
}

TEST_F(MailboxClientTest, LargeFetchAnswersAreReadOnAWorker) {
  // A payload of this size brings the whole answer above kInlineEnvelopeBytes, since the JSON
  // around it is added.
  const QByteArray payload(kInlineEnvelopeBytes, 'p');
  CannedHttpServer server([&](const QByteArray&, const QByteArray& target)
                              -> std::optional<CannedHttpServer::Answer> {
    if (target.startsWith("/large/")) return {{200, fetchAnswer({{"1", payload}, {"2", "q"}})}};
    return {{200, fetchAnswer({{"3", "r"}})}};
  });
  TestDevice device;
  MailboxClient large(server.url() + QStringLiteral("/large"));
  MailboxClient small(server.url() + QStringLiteral("/small"));

  // Declared outside the block because the result is looked at again after the workers are free.
  std::shared_ptr<testing::Outcome<QList<RelayEnvelope>>> fetchedLarge;
  {
    // Keeps the workers occupied until the end of the block, so whatever is handed to one has to
    // wait.
    testing::BusyWorkers busy;
    fetchedLarge = track(large.fetchPending(device.mailboxId, device.pubHex, device.signer()));
    const auto fetchedSmall =
        track(small.fetchPending(device.mailboxId, device.pubHex, device.signer()));
    // The event loop goes on, and a small answer is read at once, while the large one waits for
    // a worker.
    ASSERT_TRUE(waitUntil([&] { return fetchedSmall->done && server.requests() == 2; }));
    EXPECT_EQ(fetchedSmall->value.size(), 1);
    // The condition is never true, so this just runs the event loop for 300 ms. If the large
    // answer were read without a worker, it would have time to finish and the next check would
    // fail.
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(fetchedLarge->done);
  }
  // With the block left, the workers are free and the large answer can be read.
  ASSERT_TRUE(waitUntil([&] { return fetchedLarge->done; }));
  ASSERT_EQ(fetchedLarge->value.size(), 2);
  EXPECT_EQ(fetchedLarge->value[0].payload, QString::fromLatin1(payload));
}

// A server that answers every request with a redirect to `target` and counts the requests.
TEST_F(MailboxClientTest, RedirectsAreNeverFollowed) {
  QTcpServer target;
  // Port 0 lets the system pick a free port, which is read back for the Location header below.
  ASSERT_TRUE(target.listen(QHostAddress::LocalHost, 0));
  int targetRequests = 0;
  QObject::connect(&target, &QTcpServer::newConnection, [&] {
    // One signal may stand for several connections, so the loop takes all that are pending. A
    // connection alone is counted, whether or not a request follows on it.
    while (QTcpSocket* s = target.nextPendingConnection()) {
      ++targetRequests;
      s->close();
    }
  });

  QTcpServer redirecting;
  ASSERT_TRUE(redirecting.listen(QHostAddress::LocalHost, 0));
  const QByteArray location =
      "http://127.0.0.1:" + QByteArray::number(target.serverPort()) + "/elsewhere";
  QObject::connect(&redirecting, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = redirecting.nextPendingConnection()) {
      // location is copied into the handler, and s as the context object ends the connection
      // together with the socket.
      QObject::connect(s, &QTcpSocket::readyRead, s, [s, location] {
        s->readAll();
        // A 307 asks for the same method and body at the new address, so a client that followed it
        // would hand the envelope to another server.
        s->write("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        s->disconnectFromHost();
      });
      QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }
  });

  TestDevice device;
  MailboxClient client(QStringLiteral("http://127.0.0.1:") +
                       QString::number(redirecting.serverPort()));
  EXPECT_TRUE(QCoro::waitFor(client.fetchPending(device.mailboxId, device.pubHex, device.signer()))
                  .isEmpty());
  // The redirect counts as a deposit that did not go through, and the envelope may be tried again.
  EXPECT_EQ(QCoro::waitFor(client.depositDetailed(device.mailboxId, QStringLiteral("x"),
                                                  QStringLiteral("token"), 60)),
            DepositStatus::retry);
  // Gives a connection that comes late 200 ms to show up before the count is checked.
  testing::waitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(targetRequests, 0);
}

}  // namespace
}  // namespace brindamel
