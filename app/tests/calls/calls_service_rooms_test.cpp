// The calls service's group rooms against the room server of the test: shared watches, a watch
// following a key rotation, who the roster holds, and the room-size rules of joining.
#include "calls/calls_service.h"
#include "calls/voice_badge.h"

#include "calls_test_support.h"
#include "fake_webrtc.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using testing::FakeWebRtcStack;
using testing::ManualTimers;
using testing::TestAccount;
using testing::TestRoomServer;
using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 10000); }

class RoomsHost final : public CallsHost {
public:
  RoomsHost(TestAccount& me, QMap<QString, VoiceRoomSecret>& rooms, QStringList& members)
      : _me(me), _rooms(rooms), _members(members) {}
  BrindamelFFI& bridge() override { return BrindamelFFI::instance(); }
  QString accountId() const override { return _me.identity.publicId; }
  std::optional<DeviceKeys> deviceKeys() const override { return _me.device; }
  std::optional<SignedDeviceList> myDeviceList() const override { return _me.list; }
  QString myName() const override { return QStringLiteral("Eu"); }
  bool forceRelay() const override { return false; }
  QString defaultRelayUrl() const override { return QStringLiteral("http://127.0.0.1:9"); }
  std::optional<SignedDeviceList> knownDeviceList(const QString&) override { return std::nullopt; }
  bool isGroupMember(const QString&, const QString& account) override { return _members.contains(account); }
  std::optional<VoiceRoomSecret> groupRoom(const QString& groupId) override {
    const auto it = _rooms.constFind(groupId);
    return it == _rooms.cend() ? std::nullopt : std::optional<VoiceRoomSecret>(*it);
  }
  QString displayName(const QString& account, const QString&) override { return account; }
  QString groupName(const QString&) override { return QStringLiteral("Grupo"); }
  void announceGroupVoice(const QString&) override {}

private:
  TestAccount& _me;
  QMap<QString, VoiceRoomSecret>& _rooms;
  QStringList& _members;
};

// Someone present in a room with a badge of their own.
struct Present {
  TestAccount account;
  std::unique_ptr<VoiceRoomClient> client;
  int joinsSeen = 0;  // badges of others the room passed on to this one
};

class CallsServiceRooms : public ::testing::Test {
protected:
  BrindamelFFI& ffi = BrindamelFFI::instance();
  TestRoomServer server{/*capacity=*/16};
  ManualTimers timers;
  TestAccount me = testing::makeTestAccount(ffi);
  QMap<QString, VoiceRoomSecret> rooms;
  QStringList members;
  std::vector<std::unique_ptr<Present>> present;
  std::unique_ptr<CallsService> service;

  void SetUp() override {
    rooms.insert(QStringLiteral("g1"), newRoom());
    CallsEnvironment environment;
    environment.stackFactory = [] { return std::make_unique<FakeWebRtcStack>(); };
    environment.timers = &timers;
    service = std::make_unique<CallsService>(std::make_unique<RoomsHost>(me, rooms, members), environment);
  }
  void TearDown() override {
    QCoro::waitFor(service->shutdown());
    service.reset();
    present.clear();
    QTest::qWait(400);
  }

  VoiceRoomSecret newRoom() { return *VoiceRoomSecret::fromChannelKey(ffi, DeviceKeys::newSeed(), server.baseUrl()); }

  // Someone enters the group's room and announces a badge; `member` decides the admission rule.
  void enter(bool member) {
    auto person = std::make_unique<Present>(Present{testing::makeTestAccount(ffi), nullptr});
    if (member) members.append(person->account.identity.publicId);
    const VoiceRoomSecret secret = rooms.value(QStringLiteral("g1"));
    Present* raw = person.get();
    VoiceRoomClient::Callbacks callbacks;
    callbacks.onConnection = [](bool) {};
    callbacks.onWelcome = [this, raw, secret](const QString& sid, const QList<VoiceRoomPeer>&) {
      raw->client->hello(*VoiceBadge::create(ffi, raw->account.identity.publicId, raw->account.device,
                                             raw->account.list, QStringLiteral("Ana"), secret, sid));
    };
    callbacks.onJoin = [raw](const VoiceRoomPeer&) { ++raw->joinsSeen; };
    callbacks.onLeave = [](const QString&) {};
    person->client = std::make_unique<VoiceRoomClient>(secret.relayUrl, secret.roomId, callbacks,
                                                       VoiceRoomClient::Mode::participant, timers);
    present.push_back(std::move(person));
  }
};

TEST_F(CallsServiceRooms, WatchesAreSharedFollowKeyRotationAndHoldOnlyMembers) {
  service->watchGroup(QStringLiteral("g1"));
  service->watchGroup(QStringLiteral("g1"));
  ASSERT_TRUE(waitFor([&] { return server.openSessions() == 1; }));
  EXPECT_EQ(service->watchCount(QStringLiteral("g1")), 2);

  enter(/*member=*/true);
  ASSERT_TRUE(waitFor([&] { return service->roomPeople(QStringLiteral("g1")).size() == 1; }));
  // A non-member's badge reaches the first person, and the watch with it; a member who enters
  // after that is passed on to the watch behind it.
  enter(/*member=*/false);
  ASSERT_TRUE(waitFor([&] { return present[0]->joinsSeen == 1; }));
  enter(/*member=*/true);
  const QString last = present[2]->account.identity.publicId;
  const auto admitted = [&] {
    QStringList accounts;
    for (const VoiceBadgeInfo& person : service->roomPeople(QStringLiteral("g1"))) accounts << person.account;
    return accounts;
  };
  ASSERT_TRUE(waitFor([&] { return admitted().contains(last); }));
  QStringList everyone = admitted();
  everyone.sort();
  QStringList expected = members;
  expected.sort();
  EXPECT_EQ(everyone.join(u' ').toStdString(), expected.join(u' ').toStdString()) << "only members are admitted";

  // A new group key moves the watch to the new room with both watchers.
  rooms.insert(QStringLiteral("g1"), newRoom());
  service->reconcile();
  EXPECT_EQ(service->watchCount(QStringLiteral("g1")), 2);
  ASSERT_TRUE(waitFor([&] { return server.paths().last().contains(rooms.value(QStringLiteral("g1")).roomId); }));
  EXPECT_TRUE(service->roomPeople(QStringLiteral("g1")).isEmpty());

  service->unwatchGroup(QStringLiteral("g1"));
  EXPECT_EQ(service->watchCount(QStringLiteral("g1")), 1);
  const auto heldByTheApplication = [] {
    return QCoreApplication::instance()->findChildren<VoiceRoomClient*>(Qt::FindDirectChildrenOnly).size();
  };
  const auto heldBefore = heldByTheApplication();
  service->unwatchGroup(QStringLiteral("g1"));
  EXPECT_EQ(service->watchCount(QStringLiteral("g1")), 0);
  // Closed, and owned by the application until deleted: a quit before then leaves nothing behind.
  EXPECT_EQ(heldByTheApplication(), heldBefore + 1);
  // Only the three people who entered the first room are left on the server.
  ASSERT_TRUE(waitFor([&] { return server.openSessions() == 3; }));
}

TEST_F(CallsServiceRooms, JoiningFollowsTheSizeOfTheWatchedRoom) {
  service->watchGroup(QStringLiteral("g1"));
  for (int i = 0; i < 7; ++i) enter(/*member=*/true);
  ASSERT_TRUE(waitFor([&] { return service->roomPeople(QStringLiteral("g1")).size() == 7; }));

  // Seven present: joining is allowed, but without the camera even when asked.
  EXPECT_EQ(QCoro::waitFor(service->joinGroup(QStringLiteral("g1"), /*camera=*/true)), std::nullopt);
  ASSERT_TRUE(service->active());
  EXPECT_TRUE(service->isActiveGroup(QStringLiteral("g1")));
  EXPECT_FALSE(service->active()->cam());
  EXPECT_EQ(QCoro::waitFor(service->joinGroup(QStringLiteral("g1"), true)), std::nullopt);  // already in it
  QCoro::waitFor(service->endActive());
  EXPECT_FALSE(service->hasLiveCall());

  enter(/*member=*/true);
  ASSERT_TRUE(waitFor([&] { return service->roomPeople(QStringLiteral("g1")).size() == 8; }));
  EXPECT_EQ(QCoro::waitFor(service->joinGroup(QStringLiteral("g1"), false)),
            QStringLiteral("A sala está cheia (máximo de 8 pessoas)."));
  EXPECT_EQ(QCoro::waitFor(service->joinGroup(QStringLiteral("outro"), false)), QStringLiteral("Você não está neste grupo."));
}

QCoro::Task<void> whenDone(QFuture<void> loading) { co_await loading; }

// A one-to-one call that ends (a busy answer) while its start still waits for the media engine's
// first load is still handed to whoever placed it, ended, and only then goes.
TEST_F(CallsServiceRooms, ACallThatEndsWhileTheEngineLoadsIsStillHandedBack) {
  QPromise<void> load;
  load.start();
  CallsEnvironment environment;
  environment.stackFactory = webrtc::WebRtcStackFactory([] { return std::make_unique<FakeWebRtcStack>(); },
                                                        [loading = load.future()] { return whenDone(loading); });
  environment.timers = &timers;
  environment.disposeDelay = 0ms;
  service = std::make_unique<CallsService>(std::make_unique<RoomsHost>(me, rooms, members), environment);

  std::optional<QPointer<MeshCall>> placed;
  QObject context;
  QCoro::connect(service->startDirect(QStringLiteral("c1"), QStringLiteral("bia"), server.baseUrl(),
                                      DeviceKeys::newSeed(), QStringLiteral("Bia"), false),
                 &context, [&](QPointer<MeshCall> call) { placed = call; });
  ASSERT_TRUE(waitFor([&] { return service->active() != nullptr; }));
  QCoro::waitFor(service->endActive());
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();  // the dispose delay (0 ms) passes
  EXPECT_FALSE(placed.has_value());

  load.finish();
  ASSERT_TRUE(waitFor([&] { return placed.has_value(); }));
  ASSERT_TRUE(*placed) << "the call went before its start returned";
  EXPECT_EQ((*placed)->status(), MeshCallStatus::ended);
  EXPECT_TRUE(waitFor([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return placed->isNull();
  }));
}

// Every notice of the calls service refreshes the account's screens: room events notify only
// when the people shown change, not for the welcome of an empty room or a badge that does not open.
TEST_F(CallsServiceRooms, RoomEventsNotifyOnlyWhenThePeopleShownChange) {
  QSignalSpy notices(service.get(), &CallsService::changed);
  service->watchGroup(QStringLiteral("g1"));
  ASSERT_TRUE(waitFor([&] { return server.openSessions() == 1; }));
  // After the welcome on the same socket: a session whose badge opens to nothing.
  server.sendToAll(QStringLiteral(R"({"t":"join","sid":"estranho","b":"c1.nada"})"));
  enter(/*member=*/true);
  ASSERT_TRUE(waitFor([&] { return service->roomPeople(QStringLiteral("g1")).size() == 1; }));
  EXPECT_EQ(notices.count(), 1);
}

}  // namespace
}  // namespace brindamel
