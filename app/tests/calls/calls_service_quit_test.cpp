// The calls service at the end of the process: a call still opening its camera when the account
// shuts down has finished its start once shutdown returns, and nothing of it is left once the
// service is gone.
#include "calls/calls_service.h"

#include "calls_test_support.h"
#include "fake_webrtc.h"

#include <QTest>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using testing::FakeWebRtcStack;
using testing::ManualTimers;
using testing::TestAccount;
using testing::TestRoomServer;
using namespace std::chrono_literals;

class QuitHost final : public CallsHost {
public:
  explicit QuitHost(TestAccount& me) : _me(me) {}
  BrindamelFFI& bridge() override { return BrindamelFFI::instance(); }
  QString accountId() const override { return _me.identity.publicId; }
  std::optional<DeviceKeys> deviceKeys() const override { return _me.device; }
  std::optional<SignedDeviceList> myDeviceList() const override { return _me.list; }
  QString myName() const override { return QStringLiteral("Eu"); }
  bool forceRelay() const override { return false; }
  QString defaultRelayUrl() const override { return QStringLiteral("http://127.0.0.1:9"); }
  std::optional<SignedDeviceList> knownDeviceList(const QString&) override { return std::nullopt; }
  bool isGroupMember(const QString&, const QString&) override { return false; }
  std::optional<VoiceRoomSecret> groupRoom(const QString&) override { return std::nullopt; }
  QString displayName(const QString& account, const QString&) override { return account; }
  QString groupName(const QString&) override { return QStringLiteral("Grupo"); }
  void announceGroupVoice(const QString&) override {}

private:
  TestAccount& _me;
};

TEST(CallsServiceQuit, ACallStillOpeningItsCameraIsFinishedByShutdown) {
  BrindamelFFI& ffi = BrindamelFFI::instance();
  TestRoomServer server;
  ManualTimers timers;
  TestAccount me = testing::makeTestAccount(ffi);
  TestAccount peer = testing::makeTestAccount(ffi);
  struct Case {
    const char* name;
    bool hungUpFirst;  // the user hangs up, then quits: no call is active any more at shutdown
  };
  for (const Case& c : {Case{"hung up, then quit", true}, Case{"quit during the call", false}}) {
    SCOPED_TRACE(c.name);
    auto camera = std::make_shared<FakeWebRtcStack::SlowOpen>();
    camera->delay = 600ms;
    CallsEnvironment environment;
    environment.stackFactory = [gate = std::weak_ptr(camera)] {
      auto stack = std::make_unique<FakeWebRtcStack>();
      stack->slowCamera = gate.lock();
      return stack;
    };
    environment.timers = &timers;
    auto service = std::make_unique<CallsService>(std::make_unique<QuitHost>(me), environment);

    bool placed = false;
    QCoro::connect(service->startDirect(QStringLiteral("call-1"), peer.identity.publicId, server.baseUrl(),
                                        QString(64, QLatin1Char('a')), QStringLiteral("Ana"), /*video=*/true),
                   service.get(), [&placed](const QPointer<MeshCall>&) { placed = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return camera->opening == 1; }, 10000));
    if (c.hungUpFirst) {
      QCoro::waitFor(service->endActive());
      EXPECT_FALSE(service->hasLiveCall());
    }

    QCoro::waitFor(service->shutdown());
    EXPECT_EQ(camera->opening, 0) << "the camera open was left suspended";
    EXPECT_TRUE(placed) << "whoever placed the call never heard back";
    service.reset();
    // Only the test holds the gate now: no stack and no suspended open kept it.
    EXPECT_EQ(camera.use_count(), 1);
  }
}

}  // namespace
}  // namespace brindamel
