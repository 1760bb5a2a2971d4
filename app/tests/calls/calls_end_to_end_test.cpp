// Calls between brindamel-peer programs over a real relay and loopback ICE, each peer's
// microphone a sine tone of its own: what each side hears is the other's frequency.
#include "peer_harness.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

class CallsEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    _relay = std::make_unique<RelayRunner>(_dir.filePath(QStringLiteral("r")));
    ASSERT_TRUE(_relay->start());
  }

  void TearDown() override {
    for (auto& peer : _peers) EXPECT_TRUE(peer->stop());
    if (_relay) {
      EXPECT_EQ(_relay->finish(), "");
    }
  }

  PeerRunner& account(const std::string& name, int toneHz) {
    auto peer = std::make_unique<PeerRunner>(_dir.filePath(QString::fromStdString(name)), _relay->url());
    peer->extraArgs = {QStringLiteral("--tone"), QString::number(toneHz), QStringLiteral("--stun"),
                       QStringLiteral("stun:127.0.0.1:9"), QStringLiteral("--ice-address"), QStringLiteral("127.0.0.1")};
    EXPECT_EQ(peer->start(), QStringLiteral("needs_setup"));
    EXPECT_TRUE(peer->command("create_account", Json{{"name", name}}).value("ok", false));
    _peers.push_back(std::move(peer));
    return *_peers.back();
  }

  // `from` takes `to` as a contact; the contact's account key.
  static std::string trust(PeerRunner& from, PeerRunner& to) {
    const Json me = to.command("whoami");
    const Json reply = from.command("trust_contact", Json{{"list", me["device_list"]}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return me.value("account", std::string());
  }

  static Json wait(PeerRunner& peer, const std::string& event, Json where, int timeoutMs = 20000) {
    return peer.command("wait", Json{{"event", event}, {"where", std::move(where)}, {"timeout_ms", timeoutMs}},
                        std::chrono::milliseconds(timeoutMs + 10000));
  }

  // Waits until every participant `peer` sees is connected and heard at the given frequencies
  // (each within 5 %); the last state read.
  static Json hears(PeerRunner& peer, std::vector<double> tones) {
    Json state;
    for (int i = 0; i < 150; ++i) {
      state = peer.command("call_state");
      std::vector<double> heard;
      bool allConnected = true;
      for (const Json& p : state.value("participants", Json::array())) {
        allConnected = allConnected && p.value("connection", std::string()) == "connected";
        if (p.contains("dominant_hz") && p["dominant_hz"].is_number() && p["level"].is_number() &&
            p["level"].get<double>() > 0.01) {
          heard.push_back(p["dominant_hz"].get<double>());
        }
      }
      if (allConnected && heard.size() == tones.size()) {
        std::sort(heard.begin(), heard.end());
        std::sort(tones.begin(), tones.end());
        bool all = true;
        for (std::size_t k = 0; k < tones.size(); ++k) all = all && std::abs(heard[k] - tones[k]) < tones[k] * 0.05;
        if (all) return state;
      }
      peer.pumpUntil([] { return false; }, 200ms);
    }
    ADD_FAILURE() << "não ouviu " << tones.size() << " tom(ns): " << state.dump();
    return state;
  }

  // Waits until what `peer` receives from `account` has a level that satisfies `condition`.
  static bool levelBecomes(PeerRunner& peer, const std::string& account, const std::function<bool(double)>& condition) {
    for (int i = 0; i < 100; ++i) {
      for (const Json& p : peer.command("call_state").value("participants", Json::array())) {
        if (p.value("account", std::string()) != account) continue;
        const double level = p["level"].is_number() ? p["level"].get<double>() : 0.0;
        if (condition(level)) return true;
      }
      peer.pumpUntil([] { return false; }, 100ms);
    }
    return false;
  }

  QTemporaryDir _dir;
  std::unique_ptr<RelayRunner> _relay;
  std::vector<std::unique_ptr<PeerRunner>> _peers;
};

TEST_F(CallsEndToEnd, ACallsBEachHearsTheOtherAndBHangsUp) {
  PeerRunner& a = account("a", 440);
  PeerRunner& b = account("b", 880);
  const std::string aKey = trust(b, a);
  const std::string bKey = trust(a, b);

  const Json placed = a.command("call", Json{{"to", bKey}});
  ASSERT_TRUE(placed.value("ok", false)) << placed.dump();
  const std::string callId = placed.value("call_id", std::string());
  const Json ringing = wait(b, "incoming_call", Json{{"call_id", callId}});
  ASSERT_TRUE(ringing.value("ok", false)) << ringing.dump();
  EXPECT_EQ(ringing.value("caller", std::string()), aKey);
  ASSERT_TRUE(b.command("accept").value("ok", false));

  EXPECT_TRUE(wait(a, "call_status", Json{{"status", "active"}}).value("ok", false));
  EXPECT_TRUE(wait(b, "call_status", Json{{"status", "active"}}).value("ok", false));
  hears(a, {880});
  hears(b, {440});

  ASSERT_TRUE(b.command("hangup").value("ok", false));
  const Json ended = wait(a, "call_status", Json{{"status", "ended"}});
  ASSERT_TRUE(ended.value("ok", false)) << ended.dump();
  EXPECT_EQ(ended.value("reason", std::string()), "desligou");

  for (PeerRunner* peer : {&a, &b}) {
    Json log;
    for (int i = 0; i < 50; ++i) {
      log = peer->command("call_log");
      if (!log.value("calls", Json::array()).empty()) break;
      peer->pumpUntil([] { return false; }, 100ms);
    }
    const Json calls = log.value("calls", Json::array());
    ASSERT_EQ(calls.size(), 1u) << log.dump();
    EXPECT_EQ(calls[0].value("call_id", std::string()), callId);
    EXPECT_EQ(calls[0].value("outcome", std::string()), "answered");
    EXPECT_EQ(calls[0].value("direction", std::string()), peer == &a ? "outgoing" : "incoming");
  }
}

TEST_F(CallsEndToEnd, ACallToSomeoneInAVoiceRoomIsBusyAndRadioModeIsSilentUntilTalking) {
  PeerRunner& a = account("a", 440);
  PeerRunner& b = account("b", 880);
  PeerRunner& c = account("c", 1320);
  const std::string aKey = trust(b, a);
  const std::string bKey = trust(a, b);
  const std::string cKey = trust(a, c);
  trust(c, a);
  trust(b, c);
  trust(c, b);

  const Json group = a.command("group_create", Json{{"name", "Sala"}, {"members", Json::array({bKey, cKey})}});
  ASSERT_TRUE(group.value("ok", false)) << group.dump();
  const std::string groupId = group.value("group_id", std::string());
  for (PeerRunner* member : {&b, &c}) {
    bool known = false;
    for (int i = 0; i < 150 && !known; ++i) {
      for (const Json& g : member->command("groups").value("groups", Json::array())) {
        known = known || g.value("id", std::string()) == groupId;
      }
      if (!known) member->pumpUntil([] { return false; }, 100ms);
    }
    ASSERT_TRUE(known);
  }

  for (PeerRunner* member : {&a, &b, &c}) {
    const Json joined = member->command("room_join", Json{{"group_id", groupId}});
    ASSERT_TRUE(joined.value("ok", false)) << joined.dump();
    EXPECT_FALSE(joined.contains("error")) << joined.dump();
  }
  hears(a, {880, 1320});
  hears(b, {440, 1320});
  hears(c, {440, 880});

  // Someone in a room is busy for a one-to-one call.
  PeerRunner& d = account("d", 660);
  trust(d, b);
  trust(b, d);
  const Json placed = d.command("call", Json{{"to", bKey}});
  ASSERT_TRUE(placed.value("ok", false)) << placed.dump();
  const Json ended = wait(d, "call_status", Json{{"status", "ended"}});
  EXPECT_TRUE(ended.value("ok", false)) << ended.dump();
  EXPECT_TRUE(b.eventsNamed("incoming_call").empty());

  // Radio mode: A is silent for the others until it holds the talk button.
  ASSERT_TRUE(a.command("radio", Json{{"on", true}}).value("ok", false));
  EXPECT_FALSE(a.command("call_state").value("mic_enabled", true));
  EXPECT_TRUE(levelBecomes(b, aKey, [](double level) { return level < 0.005; }));
  ASSERT_TRUE(a.command("ptt", Json{{"pressed", true}}).value("ok", false));
  EXPECT_TRUE(a.command("call_state").value("mic_enabled", false));
  EXPECT_TRUE(levelBecomes(b, aKey, [](double level) { return level > 0.01; }));
  hears(b, {440, 1320});
}

}  // namespace
}  // namespace brindamel::testing
