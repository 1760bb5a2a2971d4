/*
 * Runs VoiceRoomClient against a test room server and checks addresses, frames, pings, reconnects
 * and full rooms. A client starts to connect as soon as it is built, and a Recorder turns each of
 * its callbacks into a line of text, so tests can compare the exact order of reports. Network
 * progress is awaited with waitFor, but time passes only when a test fires a manual timer:
 * periodic ones send pings, one-shot ones are pong deadlines or waits before a reconnect. Server,
 * timers and recorder are declared before the client, so they outlive it.
 */
#include "calls/voice_room_client.h"

#include "calls_test_support.h"
#include "core/strict_json.h"

#include <QTest>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using namespace std::chrono_literals;
using testing::ManualTimers;
using testing::TestRoomServer;
using Mode = VoiceRoomClient::Mode;
using Repeat = PushTimerSource::Repeat;

const QString kRoom = QString(64, u'a');

// Everything one client reported, in order.
struct Recorder {
  QStringList events;
  QString lastSid;
  QList<VoiceRoomPeer> welcomePeers;

  // The lambdas are matched to the fields of Callbacks by position, so their order must follow
  // that struct. They hold a pointer to this recorder, which must therefore stay in place for as
  // long as the client lives.
  VoiceRoomClient::Callbacks callbacks() {
    return {
        [this](bool up) { events.append(up ? QStringLiteral("up") : QStringLiteral("down")); },
        [this](const QString& sid, const QList<VoiceRoomPeer>& peers) {
          lastSid = sid;
          welcomePeers = peers;
          events.append(QStringLiteral("welcome:%1").arg(peers.size()));
        },
        [this](const VoiceRoomPeer& peer) { events.append(QStringLiteral("join:") + peer.badge); },
        [this](const QString& sid) { events.append(QStringLiteral("leave:") + sid); },
        [this](const QString& from, const QString& data) {
          events.append(QStringLiteral("sig:") + from + QStringLiteral(":") + data);
        },
        [this] { events.append(QStringLiteral("full")); },
    };
  }
};

// Turns the event loop until the condition holds, and returns false after 60 s. Callers assert the
// result, so a stuck connection fails at the step that waited for it.
bool waitFor(const std::function<bool()>& condition) {
  return QTest::qWaitFor(condition, 60000);
}

TEST(VoiceRoomClientTest, RoomAddress) {
  struct Case {
    const char* name;
    QString relay;
    QString room;
    Mode mode;
    std::optional<QString> address;
  };
  // https becomes wss and http becomes ws, a base path is kept, and a trailing slash is not
  // doubled. The bad room id is 11 characters plus 53, which makes 64, so a check of the length
  // alone would let it through into the path.
  const Case cases[] = {
      {"TLS with a trailing slash", QStringLiteral("https://relay.example/"), kRoom, Mode::participant,
       QStringLiteral("wss://relay.example/v2/voice/") + kRoom + QStringLiteral("/ws")},
      {"plain with a path", QStringLiteral("http://192.168.0.2:8080/base"), kRoom, Mode::participant,
       QStringLiteral("ws://192.168.0.2:8080/base/v2/voice/") + kRoom + QStringLiteral("/ws")},
      {"watch-only", QStringLiteral("https://relay.example"), kRoom, Mode::watchOnly,
       QStringLiteral("wss://relay.example/v2/voice/") + kRoom + QStringLiteral("/ws?watch=1")},
      {"not a web address", QStringLiteral("ftp://relay.example"), kRoom, Mode::participant, std::nullopt},
      {"room id with a path in it", QStringLiteral("https://relay.example"),
       QStringLiteral("../mailbox/") + QString(53, u'a'), Mode::participant, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VoiceRoomClient::roomAddress(c.relay, c.room, c.mode), c.address);
  }
}

TEST(VoiceRoomClientTest, MeetsPassesSignalsAndLeaves) {
  TestRoomServer server;
  ManualTimers timers;
  Recorder a, b, w;
  VoiceRoomClient alice(server.baseUrl(), kRoom, a.callbacks(), Mode::participant, timers);
  ASSERT_TRUE(waitFor([&] { return alice.connected(); }));
  // The socket's opening is reported before the welcome, and connected() turns true only with the
  // welcome, so both events are there once the wait ends.
  EXPECT_EQ(a.events, (QStringList{QStringLiteral("up"), QStringLiteral("welcome:0")}));
  EXPECT_EQ(alice.sid(), a.lastSid);
  EXPECT_TRUE(alice.hello(QStringLiteral("badge-a")));

  VoiceRoomClient bob(server.baseUrl(), kRoom, b.callbacks(), Mode::participant, timers);
  ASSERT_TRUE(waitFor([&] { return bob.connected(); }));
  // Alice sent her badge before Bob's socket was opened, so he learns of her from his welcome and
  // not from a join.
  ASSERT_EQ(b.welcomePeers, (QList<VoiceRoomPeer>{{*alice.sid(), QStringLiteral("badge-a")}}));
  EXPECT_TRUE(bob.hello(QStringLiteral("badge-b")));
  ASSERT_TRUE(waitFor([&] { return a.events.contains(QStringLiteral("join:badge-b")); }));

  // A watcher sees everyone but cannot speak.
  VoiceRoomClient watcher(server.baseUrl(), kRoom, w.callbacks(), Mode::watchOnly, timers);
  ASSERT_TRUE(waitFor([&] { return watcher.connected(); }));
  // The watcher's own session is not in the list, which holds only the two who sent a badge.
  EXPECT_EQ(w.welcomePeers.size(), 2);
  EXPECT_FALSE(watcher.hello(QStringLiteral("badge-w")));
  EXPECT_FALSE(watcher.signal(*alice.sid(), QStringLiteral("x")));

  EXPECT_TRUE(bob.signal(*alice.sid(), QStringLiteral("olá")));
  const QString fromBob = QStringLiteral("sig:") + *bob.sid() + QStringLiteral(":olá");
  ASSERT_TRUE(waitFor([&] { return a.events.contains(fromBob); }));

  // Every ready socket pings, watchers included.
  EXPECT_EQ(timers.live(Repeat::periodic).size(), 3);

  // Copied first, because the client gives up its session id when the connection ends, and the
  // waits below still need it.
  const QString bobSid = *bob.sid();
  bob.close();
  EXPECT_FALSE(bob.connected());
  // close() reports the end before it returns, so no wait is needed here.
  EXPECT_EQ(b.events.last(), QStringLiteral("down"));
  EXPECT_FALSE(bob.signal(*alice.sid(), QStringLiteral("depois")));
  ASSERT_TRUE(waitFor([&] { return a.events.contains(QStringLiteral("leave:") + bobSid); }));
  ASSERT_TRUE(waitFor([&] { return w.events.contains(QStringLiteral("leave:") + bobSid); }));
  EXPECT_TRUE(timers.live(Repeat::once).isEmpty());  // nobody reconnects

  EXPECT_EQ(server.paths(),
            (QStringList{QStringLiteral("/v2/voice/") + kRoom + QStringLiteral("/ws"),
                         QStringLiteral("/v2/voice/") + kRoom + QStringLiteral("/ws"),
                         QStringLiteral("/v2/voice/") + kRoom + QStringLiteral("/ws?watch=1")}));
}

TEST(VoiceRoomClientTest, PingsWhileReady) {
  TestRoomServer server;
  ManualTimers timers;
  Recorder a;
  VoiceRoomClient watcher(server.baseUrl(), kRoom, a.callbacks(), Mode::watchOnly, timers);
  ASSERT_TRUE(waitFor([&] { return watcher.connected(); }));
  ASSERT_EQ(timers.live(Repeat::periodic).size(), 1);
  ASSERT_TRUE(timers.fireOnly(Repeat::periodic));
  ASSERT_TRUE(timers.fireOnly(Repeat::periodic));
  ASSERT_TRUE(waitFor([&] { return server.pings() == 2; }));
  // Gives a wrongly reported pong time to show up. Without the pause, the comparison could pass
  // simply because it came too early.
  QTest::qWait(50);  // the pongs arrive and are ignored
  EXPECT_EQ(a.events, (QStringList{QStringLiteral("up"), QStringLiteral("welcome:0")}));
}

TEST(VoiceRoomClientTest, ASocketThatStopsAnsweringPingsIsReopened) {
  TestRoomServer server;
  ManualTimers timers;
  Recorder a;
  VoiceRoomClient client(server.baseUrl(), kRoom, a.callbacks(), Mode::participant, timers);
  ASSERT_TRUE(waitFor([&] { return client.connected(); }));

  // An answered ping ends its deadline.
  ASSERT_TRUE(timers.fireOnly(Repeat::periodic));
  // Both parts are needed: the count shows that the ping arrived, and the empty list shows that
  // the answer cancelled the deadline.
  ASSERT_TRUE(waitFor([&] { return server.pings() == 1 && timers.live(Repeat::once).isEmpty(); }));

  // The room goes quiet: once the deadline passes the socket is dropped and opened again.
  server.setSilent(true);
  ASSERT_TRUE(timers.fireOnly(Repeat::periodic));
  ASSERT_TRUE(waitFor([&] { return server.pings() == 2; }));
  ASSERT_TRUE(timers.fireOnly(Repeat::periodic));  // a second ping keeps the first deadline
  ASSERT_TRUE(waitFor([&] { return server.pings() == 3; }));
  // The result of 1 shows that the unanswered second ping did not start a deadline of its own. If
  // each ping pushed the deadline back, a dead socket would never reach it.
  EXPECT_EQ(timers.fireEvery(VoiceRoomClient::kPongTimeout), 1);
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(a.events.last(), QStringLiteral("down"));
  EXPECT_TRUE(timers.live(Repeat::periodic).isEmpty());
  server.setSilent(false);
  // The drop is followed by the shortest wait, 1 s, since the client had been welcomed before.
  EXPECT_EQ(timers.fireEvery(1s), 1);
  ASSERT_TRUE(waitFor([&] { return client.connected(); }));
  EXPECT_EQ(a.events.last(), QStringLiteral("welcome:0"));
}

TEST(VoiceRoomClientTest, BacksOffAndResetsOnceReady) {
  TestRoomServer server;
  server.setRefusing(true);
  ManualTimers timers;
  Recorder a;
  VoiceRoomClient client(server.baseUrl(), kRoom, a.callbacks(), Mode::participant, timers);

  QList<std::chrono::milliseconds> waits;
  // Each refusal must leave exactly one timer. It is fired to start the next attempt, except in
  // the last round, where it stays pending until the server accepts again.
  for (int attempt = 0; attempt < 6; ++attempt) {
    ASSERT_TRUE(waitFor([&] { return timers.live(Repeat::once).size() == 1; })) << attempt;
    waits.append(timers.onceHistory().last());
    if (attempt < 5) {
      ASSERT_TRUE(timers.fireOnly(Repeat::once));
    }
  }
  // The wait doubles from 1 s up to 8 s. The next would be 16 s, but 15 s is the ceiling, and it
  // stays there.
  EXPECT_EQ(waits, (QList<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 15s, 15s}));
  EXPECT_TRUE(a.events.isEmpty());  // never welcomed, so never reported down

  server.setRefusing(false);
  ASSERT_TRUE(timers.fireOnly(Repeat::once));
  ASSERT_TRUE(waitFor([&] { return client.connected(); }));
  // The welcome sets the wait back, so the drop that follows is retried after 1 s and not after 15
  // s.
  EXPECT_EQ(client.backoffSeconds(), 1);

  server.dropAll();
  ASSERT_TRUE(waitFor([&] { return !client.connected(); }));
  EXPECT_FALSE(client.sid());
  EXPECT_EQ(a.events, (QStringList{QStringLiteral("up"), QStringLiteral("welcome:0"), QStringLiteral("down")}));
  ASSERT_TRUE(waitFor([&] { return timers.live(Repeat::once).size() == 1; }));
  EXPECT_EQ(timers.onceHistory().last(), 1s);
  EXPECT_TRUE(timers.live(Repeat::periodic).isEmpty());  // no pings on a dropped socket

  ASSERT_TRUE(timers.fireOnly(Repeat::once));
  ASSERT_TRUE(waitFor([&] { return client.connected(); }));
  EXPECT_EQ(a.events.last(), QStringLiteral("welcome:0"));
}

TEST(VoiceRoomClientTest, RoomFrames) {
  TestRoomServer server;
  ManualTimers timers;
  Recorder a;
  VoiceRoomClient client(server.baseUrl(), kRoom, a.callbacks(), Mode::participant, timers);
  ASSERT_TRUE(waitFor([&] { return client.connected(); }));
  a.events.clear();

  // Frames the client must ignore, then one it must take, so the wait has an end.
  const QStringList ignored{
      QStringLiteral("not json"),
      QStringLiteral("[1,2]"),
      QStringLiteral(R"({"t":"join","sid":"x"})"),
      QStringLiteral(R"({"t":"join","sid":7,"b":"b"})"),
      QStringLiteral(R"({"t":"sig","from":"x"})"),
      QStringLiteral(R"({"t":"leave"})"),
      QStringLiteral(R"({"t":"welcome","sid":5,"peers":[]})"),
      QStringLiteral(R"({"t":"unknown","sid":"x"})"),
      QStringLiteral(R"({"t":"error","error":"limite de mensagens"})"),
  };
  // Frames on one socket arrive in order. Once the valid welcome after them has been reported, all
  // of these have been handled, and an event from any of them would stand before it in the list.
  for (const QString& frame : ignored) server.sendToAll(frame);
  server.sendToAll(QStringLiteral(
      R"({"t":"welcome","sid":"s9","peers":[{"sid":"p1","b":"b1"},{"sid":"p2"},3,{"sid":"p3","b":"b3"}]})"));
  ASSERT_TRUE(waitFor([&] { return !a.events.isEmpty(); }));
  // Four entries, two of them usable: p2 has no badge and 3 is not an object. Bad entries are
  // skipped one by one and do not spoil the rest of the welcome.
  EXPECT_EQ(a.events, (QStringList{QStringLiteral("welcome:2")}));
  EXPECT_EQ(a.welcomePeers, (QList<VoiceRoomPeer>{{QStringLiteral("p1"), QStringLiteral("b1")},
                                                  {QStringLiteral("p3"), QStringLiteral("b3")}}));
  // A second welcome on the same socket replaces the session id.
  EXPECT_EQ(client.sid(), QStringLiteral("s9"));

  server.sendToAll(QStringLiteral(R"({"t":"welcome","sid":"s10"})"));
  ASSERT_TRUE(waitFor([&] { return a.events.size() == 2; }));
  // A welcome without a peers field is accepted and counts as an empty room.
  EXPECT_EQ(a.events.last(), QStringLiteral("welcome:0"));

  // A full room closes the client for good.
  server.sendToAll(QStringLiteral(R"({"t":"error","error":"A sala está cheia (máximo de 8 pessoas)."})"));
  // The error about the message limit was ignored above, but this one ends the client: down is
  // reported before full, and no timer is left that could ping or reconnect.
  ASSERT_TRUE(waitFor([&] { return client.isClosed(); }));
  EXPECT_EQ(a.events.mid(a.events.size() - 2), (QStringList{QStringLiteral("down"), QStringLiteral("full")}));
  EXPECT_TRUE(timers.live(Repeat::once).isEmpty());
  EXPECT_TRUE(timers.live(Repeat::periodic).isEmpty());
}

TEST(VoiceRoomClientTest, FullRoomTurnsTheNewcomerAwayForGood) {
  TestRoomServer server(/*capacity=*/2);
  ManualTimers timers;
  Recorder a, b, c;
  VoiceRoomClient first(server.baseUrl(), kRoom, a.callbacks(), Mode::participant, timers);
  VoiceRoomClient second(server.baseUrl(), kRoom, b.callbacks(), Mode::participant, timers);
  // Both places must be taken before the third client is built, or it might get one of them.
  ASSERT_TRUE(waitFor([&] { return first.connected() && second.connected(); }));
  VoiceRoomClient third(server.baseUrl(), kRoom, c.callbacks(), Mode::participant, timers);
  ASSERT_TRUE(waitFor([&] { return third.isClosed(); }));
  EXPECT_EQ(c.events, QStringList{QStringLiteral("full")});  // never welcomed, so never down
  EXPECT_EQ(timers.live(Repeat::once).size(), 0);
}

}  // namespace
}  // namespace brindamel
