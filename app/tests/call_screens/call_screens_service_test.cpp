// The call page's view-model and the live bar against a loaded account service and its real call
// part (rooms on the fake WebRTC stack, packets recorded): an offer rings the page, answering
// attaches the service's call, closing the page shows the bar with the one-to-one text, a page
// reopened on the running call hides it, and the bar's end button hangs up for real.
#include "calls/brindamel_service_calls.h"
#include "calls/widgets/call_session.h"
#include "calls/widgets/live_bar_model.h"
#include "screens/Calls/call_screen_view_model.h"

#include "fake_webrtc.h"
#include "service_fixture.h"
#include "stage_call_fixture.h"

#include "services/accounts/account_manager.h"


namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

class QuietRoom final : public MeshCallSignaling {
 public:
  void start() override {}
  bool send(const QString&, const Json&) override { return false; }
  void stop() override {}
  bool isAdmitted(const QString&) const override { return false; }
  bool isConnected() const override { return false; }
};

struct Sent {
  QString to;
  Json packet;
};

class CallScreensServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    BrindamelServiceCalls::Options options;
    options.calls.stackFactory = [] { return std::make_unique<FakeWebRtcStack>(); };
    options.calls.signalingFactory = [](MeshCall&) { return std::make_unique<QuietRoom>(); };
    options.calls.disposeDelay = 0ms;
    options.sendToAccount = [this](const QString& to, const Json& packet, qint64) { sent.push_back({to, packet}); };
    options.sendToMyDevices = [this](const Json& packet, qint64) { sent.push_back({QStringLiteral("eu"), packet}); };
    BrindamelServiceCalls::install(options);
    startService();
    calls = dynamic_cast<BrindamelServiceCalls*>(service->callsPart());
    ASSERT_NE(calls, nullptr);
    running = service.get();
    AccountManager::instance().attach(std::move(service));
    emit AccountManager::instance().changed();
  }
  void TearDown() override {
    if (running) {
      service = AccountManager::instance().detach(running);
      emit AccountManager::instance().changed();
    }
    if (service && calls) QCoro::waitFor(calls->shutdown());
    ServiceTest::TearDown();
  }

  QStringList sentTypes() const {
    QStringList types;
    for (const Sent& s : sent) types << QString::fromStdString(s.packet["type"].get<std::string>());
    return types;
  }

  std::vector<Sent> sent;
  BrindamelServiceCalls* calls = nullptr;
  BrindamelService* running = nullptr;
  const QString caller = QString(64, QLatin1Char('c'));
};

TEST_F(CallScreensServiceTest, RingAnswerMinimiseBarBackAndEnd) {
  const QString roomKey(64, QLatin1Char('a'));
  QCoro::waitFor(calls->handleCallOffer(
      caller, Json{{"type", "call_offer"}, {"call_id", "call_e2e"}, {"is_video", false},
                   {"room_key", roomKey.toStdString()}, {"relay", "https://longe.example"}, {"rtc", 1}}));
  CallSession& session = CallSession::instance();
  ASSERT_EQ(session.pendingCallId(), QStringLiteral("call_e2e"));
  EXPECT_EQ(session.conversationName(caller), QStringLiteral("Peer cccccc..."));
  LiveBarModel bar;

  // The ringing page, as the home screen opens it for the pending call.
  auto page = std::make_unique<CallScreenViewModel>();
  page->setProperty("conversationName", session.conversationName(caller));
  page->setProperty("peer", caller);
  page->setProperty("incoming", true);
  page->setProperty("callId", QStringLiteral("call_e2e"));
  page->begin();
  EXPECT_EQ(page->statusText(), QStringLiteral("Chamada recebida…"));
  page->answer(false);
  ASSERT_TRUE(waitUntil([&] { return session.hasLiveCall() && page->callAttached(); }, 5s));
  EXPECT_EQ(page->statusText(), QStringLiteral("Conectando…"));
  EXPECT_EQ(page->call(), session.activeCall());
  EXPECT_TRUE(sentTypes().contains(QStringLiteral("call_answer")));
  ASSERT_TRUE(waitUntil([&] { return session.uiAttachCount() == 1; }, 3s));
  EXPECT_FALSE(bar.shown());

  // Closing the page (minimising) leaves the call running and shows the bar.
  page.reset();
  ASSERT_TRUE(waitUntil([&] { return bar.shown(); }, 3s));
  EXPECT_TRUE(session.hasLiveCall());
  EXPECT_EQ(bar.text(), QStringLiteral("Em chamada · Peer cccccc..."));
  EXPECT_EQ(bar.endLabel(), QStringLiteral("Desligar"));

  // The bar's tap reopens the page on the running call: no new call, and no bar.
  auto reopened = std::make_unique<CallScreenViewModel>();
  reopened->setProperty("conversationName", session.conversationName(session.activeKey()));
  reopened->setProperty("peer", session.activeKey());
  reopened->setProperty("callId", session.callId());
  reopened->setProperty("reattach", true);
  const std::size_t sentBefore = sent.size();
  reopened->begin();
  EXPECT_EQ(reopened->call(), session.activeCall());
  EXPECT_EQ(sent.size(), sentBefore);
  ASSERT_TRUE(waitUntil([&] { return !bar.shown(); }, 3s));
  reopened.reset();
  ASSERT_TRUE(waitUntil([&] { return bar.shown(); }, 3s));

  // The bar's end button hangs up, and the other side is told.
  bar.end();
  ASSERT_TRUE(waitUntil([&] { return !session.hasLiveCall(); }, 5s));
  EXPECT_TRUE(sentTypes().contains(QStringLiteral("call_hangup")));
  ASSERT_TRUE(waitUntil([&] { return !bar.shown(); }, 3s));
  // No page was shown at the end, so the service's own tracking logs the call, once.
  ASSERT_TRUE(waitUntil([&] { return !calls->callLogs().isEmpty(); }, 3s));
  EXPECT_EQ(calls->callLogs().size(), 1);
  EXPECT_EQ(calls->callLogs().first().callId, QStringLiteral("call_e2e"));
  EXPECT_EQ(calls->callLogs().first().direction, CallDirection::incoming);
}

}  // namespace
}  // namespace brindamel::testing
