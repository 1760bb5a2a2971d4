// The call pages and widgets over a loaded account service whose call part runs the real media
// stack (synthetic tone and test pattern) and talks through a relay on 127.0.0.1 to brindamel-peer
// programs: a peer's call rings the page, the bar takes over while the page is away, the peer's
// hang-up ends and logs the call; a group's strip, a ring into its voice room, the room's count and
// a declined ring. Under xvfb-run the bar, the strip and the room page are saved to ui-shots/.
#include "calls/brindamel_service_calls.h"
#include "calls/mesh_call.h"
#include "calls/widgets/call_session.h"
#include "calls/widgets/call_stage_model.h"
#include "calls/widgets/live_bar_model.h"
#include "platform/webrtc/gst/gst_teardown.h"
#include "platform/webrtc/gst/gst_webrtc_stack.h"
#include "calls/widgets/group_voice_strip_model.h"
#include "screens/Calls/call_screen_view_model.h"
#include "screens/Calls/voice_room_view_model.h"
#include "screens/Home/call_log_model.h"

#include "service_fixture.h"
#include "window_stillness.h"

#include "app_shell.h"

#include "services/accounts/account_manager.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "../support/pool_threads.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThreadPool>

#include <dlfcn.h>

#include <cstdio>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

// A window for the pages and widgets over the live call; on the X display of xvfb-run the
// pictures go to ui-shots/.
struct ShotWindow {
  ShotWindow() {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.setColor(QColor::fromRgba(0xFF151515));
    window.resize(900, 600);
    window.show();
    waitUntil([&] { return window.isExposed(); }, 2s);
  }
  QObject* load(const QByteArray& source) {
    QQmlComponent component(&engine);
    component.setData(source, QUrl(QStringLiteral("qrc:/call_screens_end_to_end.qml")));
    QObject* object = component.isReady() ? component.createWithInitialProperties(
                                                {{QStringLiteral("parent"), QVariant::fromValue(window.contentItem())}})
                                          : nullptr;
    EXPECT_NE(object, nullptr) << component.errorString().toStdString();
    if (object) object->setParent(window.contentItem());
    return object;
  }
  QQuickItem* find(const QString& name) const { return window.contentItem()->findChild<QQuickItem*>(name); }
  void shot(const QString& name) {
    waitUntil([] { return false; }, 300ms);
    const QImage image = window.grabWindow();
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) return;
    QDir().mkpath(QStringLiteral(UI_SHOTS_DIR));
    image.save(QDir(QStringLiteral(UI_SHOTS_DIR)).filePath(name + QStringLiteral(".png")));
  }
  QQmlEngine engine;
  QQuickWindow window;
};

class CallScreensEndToEnd : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    webrtc::gst::GstStackOptions media;
    media.toneHz = 660;
    media.testVideo = true;
    media.silentPlayback = true;
    media.localAddresses.append(QStringLiteral("127.0.0.1"));
    // Nothing may leave 127.0.0.1: the only STUN server is a closed local port.
    MeshCall::setFallbackIceServers({QVariantMap{{QStringLiteral("urls"), QStringList{QStringLiteral("stun:127.0.0.1:9")}}}});
    BrindamelServiceCalls::Options options;
    options.calls.stackFactory = webrtc::gst::GstWebRtcStack::factory(media);
    BrindamelServiceCalls::install(options);
    startService(false);
    ASSERT_TRUE(service->needsSetup);
    await(service->contactCard().setupNewAccount(std::nullopt, QStringLiteral("Eu")));
    ASSERT_TRUE(service->identity.has_value());
    calls = dynamic_cast<BrindamelServiceCalls*>(service->callsPart());
    ASSERT_NE(calls, nullptr);
  }

  void TearDown() override {
    if (running) {
      service = AccountManager::instance().detach(running);
      emit AccountManager::instance().changed();
    }
    if (service && calls) QCoro::waitFor(calls->shutdown());
    for (auto& peer : peers) EXPECT_TRUE(peer->stop());
    ServiceTest::TearDown();
    // Ended calls and their room connections go through deferred deletion: let it run before exit.
    waitUntil([] { return false; }, 300ms);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Hands the service to the account manager, as the app does once an account is loaded.
  void attachToApp() {
    running = service.get();
    AccountManager::instance().attach(std::move(service));
    emit AccountManager::instance().changed();
  }

  BrindamelService& me() { return running ? *running : *service; }

  // A peer program with its own tone that is a contact of this account (under `name`) and has
  // this account as a contact; its account key.
  QString peer(const std::string& name, int toneHz) {
    auto runner = std::make_unique<PeerRunner>(dir.filePath(QString::fromStdString(name)), relay->url());
    runner->extraArgs = {QStringLiteral("--tone"), QString::number(toneHz), QStringLiteral("--stun"),
                         QStringLiteral("stun:127.0.0.1:9"), QStringLiteral("--ice-address"), QStringLiteral("127.0.0.1")};
    EXPECT_EQ(runner->start(), QStringLiteral("needs_setup"));
    EXPECT_TRUE(runner->command("create_account", Json{{"name", name}}).value("ok", false));
    const Json link = runner->command("my_link");
    const std::optional<ContactPreview> preview =
        me().contactCard().previewContact(QString::fromStdString(link.value("link", std::string())));
    EXPECT_TRUE(preview.has_value()) << link.dump();
    if (!preview) return {};
    me().contactCard().addContactFromPreview(*preview, QString::fromStdString(name));
    const std::optional<QString> mine = me().contactCard().getMyContactLink();
    EXPECT_TRUE(mine.has_value());
    const Json added = runner->command("add_contact", Json{{"link", mine.value_or(QString()).toStdString()}});
    EXPECT_TRUE(added.value("ok", false)) << added.dump();
    peers.push_back(std::move(runner));
    return preview->accountId;
  }

  static Json wait(PeerRunner& runner, const std::string& event, Json where, int timeoutMs = 20000) {
    return runner.command("wait", Json{{"event", event}, {"where", std::move(where)}, {"timeout_ms", timeoutMs}},
                          std::chrono::milliseconds(timeoutMs + 10000));
  }

  // The stage's row of `name`, or -1.
  static int rowOf(const CallStageModel& stage, const QString& name) {
    for (int row = 0; row < stage.rowCount(); ++row) {
      const QModelIndex index = stage.index(row);
      if (!stage.data(index, CallStageModel::IsMeRole).toBool() &&
          stage.data(index, CallStageModel::NameRole).toString() == name) {
        return row;
      }
    }
    return -1;
  }

  // Makes two peer programs contacts of each other.
  static void befriend(PeerRunner& a, PeerRunner& b) {
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      const Json link = to->command("my_link");
      const Json added = from->command("add_contact", Json{{"link", link.value("link", std::string())}});
      EXPECT_TRUE(added.value("ok", false)) << added.dump();
    }
  }

  BrindamelServiceCalls* calls = nullptr;
  BrindamelService* running = nullptr;
  std::vector<std::unique_ptr<PeerRunner>> peers;
};

TEST_F(CallScreensEndToEnd, PeerCallsAnswerMinimiseComeBackAndPeerHangsUp) {
  const QString bia = peer("Bia", 880);
  ASSERT_FALSE(bia.isEmpty());
  attachToApp();
  CallSession& session = CallSession::instance();
  LiveBarModel bar;

  const Json placed = peers[0]->command("call", Json{{"to", me().accountKey().toStdString()}});
  ASSERT_TRUE(placed.value("ok", false)) << placed.dump();
  const QString callId = QString::fromStdString(placed.value("call_id", std::string()));
  ASSERT_TRUE(waitUntil([&] { return session.pendingCallId() == callId; }, 20s));

  // The ringing page, as the home screen opens it for the pending call.
  auto page = std::make_unique<CallScreenViewModel>();
  page->setProperty("conversationName", session.conversationName(bia));
  page->setProperty("peer", bia);
  page->setProperty("incoming", true);
  page->setProperty("callId", callId);
  page->begin();
  EXPECT_EQ(page->phase(), CallScreenViewModel::Ringing);
  EXPECT_EQ(page->statusText(), QStringLiteral("Chamada recebida…"));

  // Answering: the media connects, the clock runs and the stage shows the peer's tile.
  WindowStillness stalls;
  QElapsedTimer step;
  step.start();
  page->answer(false);
  const qint64 answerMs = step.elapsed();
  stalls.take();
  ASSERT_TRUE(waitUntil([&] { return page->phase() == CallScreenViewModel::Active; }, 30s)) << page->statusText().toStdString();
  std::printf("answering on the page: the tap took %lld ms; %lld ms more until active, the longest stand-still %lld ms\n",
              static_cast<long long>(answerMs), static_cast<long long>(step.elapsed() - answerMs),
              static_cast<long long>(stalls.take()));
  ASSERT_TRUE(waitUntil([&] { return page->seconds() >= 1; }, 5s));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d$")).match(page->statusText()).hasMatch())
      << page->statusText().toStdString();
  CallStageModel stage;
  step.restart();
  stage.setCall(page->call());
  stage.setWidth(800);
  stage.setHeight(600);
  const qint64 stageMs = step.elapsed();
  stalls.take();
  EXPECT_EQ(stage.layout(), CallStageModel::Direct);
  ASSERT_TRUE(waitUntil([&] {
    const int row = rowOf(stage, QStringLiteral("Bia"));
    return row >= 0 && !stage.data(stage.index(row), CallStageModel::ConnectingRole).toBool();
  }, 20s));
  std::printf("the stage on the running call: set up in %lld ms; the longest stand-still until the tile %lld ms\n",
              static_cast<long long>(stageMs), static_cast<long long>(stalls.take()));
  EXPECT_TRUE(wait(*peers[0], "call_status", Json{{"status", "active"}}).value("ok", false));
  EXPECT_FALSE(bar.shown());

  // Minimising closes the page and leaves the call to the bar, with the one-to-one clock.
  stage.setCall(nullptr);
  page.reset();
  ASSERT_TRUE(waitUntil([&] { return bar.shown(); }, 3s));
  EXPECT_TRUE(session.hasLiveCall());
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^Em chamada · Bia · \\d\\d:\\d\\d$")).match(bar.text()).hasMatch())
      << bar.text().toStdString();
  EXPECT_EQ(bar.endLabel(), QStringLiteral("Desligar"));
  {
    ShotWindow shots;
    std::unique_ptr<QObject> host(shots.load(R"(
      import QtQuick
      import Brindamel.Calls.Widgets
      LiveActivityHost { anchors.fill: parent; Rectangle { anchors.fill: parent; color: "#202020" } })"));
    ASSERT_NE(host, nullptr);
    shots.shot(QStringLiteral("bar-one-to-one"));
  }

  // The bar's tap reopens the page on the running call and the bar goes.
  auto reopened = std::make_unique<CallScreenViewModel>();
  reopened->setProperty("conversationName", session.conversationName(session.activeKey()));
  reopened->setProperty("peer", session.activeKey());
  reopened->setProperty("callId", session.callId());
  reopened->setProperty("reattach", true);
  bool closed = false;
  QObject::connect(reopened.get(), &CallScreenViewModel::closeRequested, [&] { closed = true; });
  step.restart();
  reopened->begin();
  const qint64 reopenMs = step.elapsed();
  stalls.take();
  EXPECT_EQ(reopened->call(), session.activeCall());
  EXPECT_EQ(reopened->phase(), CallScreenViewModel::Active);
  ASSERT_TRUE(waitUntil([&] { return !bar.shown(); }, 3s));
  std::printf("the page reopened from the bar: opened in %lld ms; the longest stand-still until the bar went %lld ms\n",
              static_cast<long long>(reopenMs), static_cast<long long>(stalls.take()));

  // The peer hangs up: the ended status, then the page closes; the log says answered, once.
  ASSERT_TRUE(peers[0]->command("hangup").value("ok", false));
  ASSERT_TRUE(waitUntil([&] { return reopened->phase() == CallScreenViewModel::Ended; }, 20s));
  EXPECT_EQ(reopened->statusText(), QStringLiteral("Chamada encerrada"));
  ASSERT_TRUE(waitUntil([&] { return closed; }, 5s));
  reopened.reset();
  EXPECT_FALSE(bar.shown());
  ASSERT_TRUE(waitUntil([&] { return !calls->callLogs().isEmpty(); }, 5s));
  waitUntil([] { return false; }, 500ms);
  ASSERT_EQ(calls->callLogs().size(), 1);
  const CallRecord entry = calls->callLogs().first();
  EXPECT_EQ(entry.callId, callId);
  EXPECT_EQ(entry.outcome, CallOutcome::answered);
  EXPECT_EQ(entry.direction, CallDirection::incoming);
  EXPECT_FALSE(entry.isVideo);
}

TEST_F(CallScreensEndToEnd, StripThenRingIntoTheRoomThenADeclinedRing) {
  const QString ana = peer("Ana", 440);
  const QString bia = peer("Bia", 880);
  const QString caio = peer("Caio", 1320);
  ASSERT_FALSE(ana.isEmpty() || bia.isEmpty() || caio.isEmpty());
  PeerRunner& a = *peers[0];
  PeerRunner& b = *peers[1];
  PeerRunner& c = *peers[2];
  befriend(a, b);
  befriend(a, c);
  befriend(b, c);
  attachToApp();
  CallSession& session = CallSession::instance();

  const Json group = a.command(
      "group_create", Json{{"name", "Sala"}, {"members", Json::array({me().accountKey().toStdString(), bia.toStdString(),
                                                                      caio.toStdString()})}});
  ASSERT_TRUE(group.value("ok", false)) << group.dump();
  const QString groupId = QString::fromStdString(group.value("group_id", std::string()));
  ASSERT_TRUE(waitUntil([&] { return me().groupsById.contains(groupId); }, 20s));
  for (PeerRunner* member : {&b, &c}) {
    bool known = false;
    for (int i = 0; i < 150 && !known; ++i) {
      for (const Json& g : member->command("groups").value("groups", Json::array())) {
        known = known || g.value("id", std::string()) == groupId.toStdString();
      }
      if (!known) waitUntil([] { return false; }, 100ms);
    }
    ASSERT_TRUE(known);
  }

  // Before joining, the group's strip names the two who are in the room.
  GroupVoiceStripModel strip;
  strip.setGroupId(groupId);
  EXPECT_FALSE(strip.shown());
  for (PeerRunner* member : {&a, &b}) {
    const Json joined = member->command("room_join", Json{{"group_id", groupId.toStdString()}});
    ASSERT_TRUE(joined.value("ok", false)) << joined.dump();
  }
  ASSERT_TRUE(waitUntil([&] { return strip.text().count(QStringLiteral(" e ")) == 1; }, 20s)) << strip.text().toStdString();
  EXPECT_TRUE(strip.shown());
  EXPECT_TRUE(strip.text() == QStringLiteral("Ana e Bia na sala de voz") ||
              strip.text() == QStringLiteral("Bia e Ana na sala de voz"))
      << strip.text().toStdString();

  {
    ShotWindow shots;
    std::unique_ptr<QObject> shown(shots.load(QByteArrayLiteral(R"(
      import QtQuick
      import Brindamel.Calls.Widgets
      Item { anchors.fill: parent; GroupVoiceStrip { width: parent.width; groupId: ")") + groupId.toUtf8() + R"(" } })"));
    ASSERT_NE(shown, nullptr);
    shots.shot(QStringLiteral("strip-two-in-room"));
  }

  // Ana rings this account from the room: the pending ring names her and the group, as the ring
  // page shows it; entering answers the ring and joins the room.
  const Json rang = a.command("ring", Json{{"group_id", groupId.toStdString()}, {"to", Json::array({me().accountKey().toStdString()})}});
  ASSERT_TRUE(rang.value("ok", false)) << rang.dump();
  ASSERT_TRUE(waitUntil([&] { return calls->incomingCall() && calls->incomingCall()->groupId == groupId; }, 20s));
  EXPECT_EQ(calls->incomingCall()->caller, ana);
  EXPECT_EQ(session.answerGroupRing(true), groupId);
  EXPECT_FALSE(calls->incomingCall().has_value());
  const std::optional<QString> error = QCoro::waitFor(calls->calls().joinGroup(groupId, /*camera=*/false));
  ASSERT_FALSE(error.has_value()) << error->toStdString();
  EXPECT_TRUE(session.isActiveGroup(groupId));

  // The room page counts three, and the strip says the user is inside.
  VoiceRoomViewModel room;
  room.setCall(session.activeCall());
  EXPECT_EQ(room.title(), QStringLiteral("Sala"));
  ASSERT_TRUE(waitUntil([&] { return room.statusLine() == QStringLiteral("3 pessoas na sala"); }, 30s))
      << room.statusLine().toStdString();
  EXPECT_EQ(strip.text(), QStringLiteral("Você está na sala de voz"));
  {
    ShotWindow shots;
    std::unique_ptr<QObject> page(shots.load(R"(
      import QtQuick
      import QtQuick.Controls
      import Brindamel.Screens.Calls
      StackView { anchors.fill: parent; initialItem: VoiceRoomScreen {} })"));
    ASSERT_NE(page, nullptr);
    shots.shot(QStringLiteral("voice-room-three"));
  }

  // Caio is rung from the page and declines: the page's notice says so.
  QStringList notices;
  QObject::connect(&room, &VoiceRoomViewModel::notice, [&](const QString& text) { notices << text; });
  room.ring(groupId, {caio});
  // The peer's own wait would hold this process's loop, which has the ring still to send.
  ASSERT_TRUE(waitUntil([&] {
    c.pumpUntil([] { return false; }, 0ms);
    for (const Json& event : c.eventsNamed("incoming_call")) {
      if (event.value("group_id", Json()).is_string() && event["group_id"].get<std::string>() == groupId.toStdString()) return true;
    }
    return false;
  }, 20s));
  ASSERT_TRUE(c.command("answer_ring", Json{{"accept", false}}).value("ok", false));
  ASSERT_TRUE(waitUntil([&] { return notices.contains(QStringLiteral("Caio recusou.")); }, 20s)) << notices.join(" | ").toStdString();
}

// "Recusar" on either side: the one who refused reads "Recusada" and has missed nothing; the one
// whose call was refused reads "Recusada" too, not a call nobody answered.
TEST_F(CallScreensEndToEnd, ACallRefusedEitherWayIsLoggedRefusedOnBothSides) {
  const QString bia = peer("Bia", 880);
  ASSERT_FALSE(bia.isEmpty());
  attachToApp();
  CallSession& session = CallSession::instance();
  const auto entryOf = [&](const QString& callId) -> std::optional<CallRecord> {
    for (const CallRecord& record : calls->callLogs()) {
      if (record.callId == callId) return record;
    }
    return std::nullopt;
  };
  const auto peerEntryOf = [&](const QString& callId) {
    for (const Json& row : peers[0]->command("call_log").value("calls", Json::array())) {
      if (row.value("call_id", std::string()) == callId.toStdString()) return row;
    }
    return Json();
  };

  // Bia calls; the ringing page here is refused.
  const Json placed = peers[0]->command("call", Json{{"to", me().accountKey().toStdString()}});
  ASSERT_TRUE(placed.value("ok", false)) << placed.dump();
  const QString incomingId = QString::fromStdString(placed.value("call_id", std::string()));
  ASSERT_TRUE(waitUntil([&] { return session.pendingCallId() == incomingId; }, 20s));
  auto ringing = std::make_unique<CallScreenViewModel>();
  ringing->setProperty("conversationName", session.conversationName(bia));
  ringing->setProperty("peer", bia);
  ringing->setProperty("incoming", true);
  ringing->setProperty("callId", incomingId);
  ringing->begin();
  ASSERT_EQ(ringing->phase(), CallScreenViewModel::Ringing);
  ringing->hangup();
  ASSERT_TRUE(waitUntil([&] { return peerEntryOf(incomingId).is_object(); }, 30s));
  const Json theirs = peerEntryOf(incomingId);
  EXPECT_EQ(theirs.value("direction", std::string()), "outgoing");
  EXPECT_EQ(theirs.value("outcome", std::string()), "rejected") << "the caller reads a refusal: " << theirs.dump();
  ringing.reset();

  // My call to Bia, refused there.
  const QString outgoingId = session.newCallId();
  auto calling = std::make_unique<CallScreenViewModel>();
  calling->setProperty("conversationName", session.conversationName(bia));
  calling->setProperty("peer", bia);
  calling->setProperty("callId", outgoingId);
  calling->begin();
  ASSERT_TRUE(wait(*peers[0], "incoming_call", Json{{"call_id", outgoingId.toStdString()}}).value("ok", false));
  ASSERT_TRUE(peers[0]->command("reject").value("ok", false));
  ASSERT_TRUE(waitUntil([&] { return calling->phase() == CallScreenViewModel::Ended; }, 30s)) << calling->statusText().toStdString();
  calling.reset();

  // Both entries, as the calls tab shows them here: refused, and nothing missed.
  ASSERT_TRUE(waitUntil([&] { return entryOf(incomingId) && entryOf(outgoingId); }, 10s));
  const qint64 now = me().nowMs();
  for (const auto& [callId, direction] : {std::pair{incomingId, CallDirection::incoming},
                                          std::pair{outgoingId, CallDirection::outgoing}}) {
    SCOPED_TRACE(callId.toStdString());
    const CallRecord entry = *entryOf(callId);
    EXPECT_EQ(entry.direction, direction);
    EXPECT_EQ(entry.outcome, CallOutcome::rejected);
    const CallRow row = CallLogModel::rowFor(entry, now);
    EXPECT_FALSE(row.missed);
    EXPECT_EQ(row.statusText, QStringLiteral("Recusada"));
  }
  EXPECT_EQ(CallLogModel::missedCountOf(calls->callLogs()), 0);
}

}  // namespace
}  // namespace brindamel::testing

int main(int argc, char** argv) {
  // The X display's GL driver keeps some allocations for the process; held loaded, the leak
  // checker can name it (see lsan.supp).
  for (const char* driver : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(driver, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
  QStandardPaths::setTestModeEnabled(true);
  QGuiApplication::setOrganizationName(QStringLiteral("BrindamelTests"));
  QGuiApplication::setApplicationName(QStringLiteral("service"));
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  int result = 0;
  {
    QGuiApplication app(argc, argv);
    brindamel::applyControlsTheme();
    // Nothing of these tests may leave 127.0.0.1 but the calls' own loopback media.
    brindamel::BrindamelServiceProtocol::setDirectTransportForTesting(std::nullopt);
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
    // The calls' media go down on workers of their own; then the pool's threads end before the
    // program does, and OpenSSL frees what it keeps per thread as each ends.
    brindamel::webrtc::gst::Teardown::waitForAll();
    ::brindamel::testing::endPoolThreads();
  }
  // GStreamer's threads end here, not while the leak check stops the world; and its leak tracer
  // counts what is still alive.
  if (gst_is_initialized()) gst_deinit();
  return result;
}
