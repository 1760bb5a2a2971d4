// The call and group-ring parts of a loaded account service: packets out are recorded, rooms are
// made on the fake WebRTC stack without a room server, and the ring timers run by hand.
#include "calls/brindamel_service_calls.h"
#include "calls/brindamel_service_group_ring.h"

#include "calls_test_support.h"
#include "fake_webrtc.h"
#include "service_fixture.h"

#include "services/brindamel_service/brindamel_service_deletion.h"
#include "services/brindamel_service/brindamel_service_groups.h"

#include <QSignalSpy>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

// Signalling that never reaches a room: the call waits in `connecting`.
class SilentSignaling final : public MeshCallSignaling {
public:
  // Nothing is opened and nobody is called back, so what a peer says must be put in by the test
  // itself, as the failed-connection test does with onPeerSignal.
  void start() override {}
  bool send(const QString&, const Json&) override { return false; }
  void stop() override {}
  bool isAdmitted(const QString&) const override { return false; }
  bool isConnected() const override { return false; }
};

// Both send hooks append here, so the order of packets is kept across peers and my other devices,
// and tests can read them by position.
struct SentPacket {
  QString to;  // an account, or "eu" for my other devices
  Json packet;
  qint64 ttl = 0;
};

// account('c') is 64 times the letter c, so it shows as "ccc" in sentTypes and as "Peer cccccc..."
// in names. Tests need a different character for each party they want to tell apart.
QString account(char digit) { return QString(64, QLatin1Char(digit)); }

// The key goes in as given, with no check, so a test can pass a malformed one and leave the rest
// of the packet valid.
Json offer(const QString& callId, const QString& roomKey, bool video = false) {
  return Json{{"type", "call_offer"},       {"call_id", callId.toStdString()}, {"is_video", video},
              {"room_key", roomKey.toStdString()}, {"relay", "https://longe.example"}, {"rtc", 1}};
}

// The hooks given to the calls part hold pointers into this fixture. Members are destroyed in
// reverse order, so timers and sent are declared before calls to outlive it.
class ServiceCallsTest : public ServiceTest {
protected:
  // The service must be running first, because the calls part is built on a reference to it. This
  // instance stands beside the service; a test in which the service itself must reach its calls
  // part installs the factory instead, as the deletion test does.
  void SetUp() override {
    ServiceTest::SetUp();
    startService();
    calls = std::make_unique<BrindamelServiceCalls>(*service, callsOptions());
  }
  // Rooms on the fake stack, timers by hand, packets out recorded.
  BrindamelServiceCalls::Options callsOptions() {
    BrindamelServiceCalls::Options options;
    options.timers = &timers;
    options.calls.stackFactory = [] { return std::make_unique<FakeWebRtcStack>(); };
    options.calls.signalingFactory = [](MeshCall&) { return std::make_unique<SilentSignaling>(); };
    // With no delay, a finished call's disposal does not hold up the tests that wait for it to be
    // gone.
    options.calls.disposeDelay = 0ms;
    options.sendToAccount = [this](const QString& to, const Json& packet, qint64 ttl) { sent.push_back({to, packet, ttl}); };
    options.sendToMyDevices = [this](const Json& packet, qint64 ttl) { sent.push_back({QStringLiteral("eu"), packet, ttl}); };
    return options;
  }
  // The shutdown is awaited while the service, the timers and the sent list still exist, then the
  // object goes before the base class takes the service down. The null check matters because gtest
  // runs TearDown even when SetUp failed before calls was made.
  void TearDown() override {
    if (calls) QCoro::waitFor(calls->shutdown());
    calls.reset();
    ServiceTest::TearDown();
  }

  // Each packet becomes the first three characters of its destination, a colon and its type: a
  // hang-up to account('c') reads "ccc:call_hangup". The two letters of "eu" stay whole, since
  // left(3) returns a shorter string unchanged.
  QStringList sentTypes() const {
    QStringList types;
    for (const SentPacket& p : sent) types.append(p.to.left(3) + u':' + QString::fromStdString(p.packet["type"].get<std::string>()));
    return types;
  }
  // Counts the one-shot timers still pending, whoever started them, so zero proves that no ring is
  // left running.
  int ringTimers() const { return int(timers.live(PushTimerSource::Repeat::once).size()); }

  ManualTimers timers;
  std::vector<SentPacket> sent;
  std::unique_ptr<BrindamelServiceCalls> calls;
  const QString caller = account('c');
  // A well-formed key of 64 lowercase hex digits; the malformed keys in the first test differ from
  // it only in case or in length.
  const QString roomKey = QString(64, QLatin1Char('a'));
};

TEST_F(ServiceCallsTest, OffersAreCheckedThenRingAndBusyOthersAway) {
  struct Case {
    const char* name;
    Json packet;
  };
  // The first three packets break one field each: uppercase digits, 63 characters instead of 64,
  // an empty call id. The last holds only a type and an id, so it lacks the key and the remaining
  // fields too.
  const Case ignored[] = {{"maiúsculas", offer(QStringLiteral("call1"), QString(64, QLatin1Char('A')))},
                          {"curta", offer(QStringLiteral("call1"), QString(63, QLatin1Char('a')))},
                          {"sem id", offer(QString(), roomKey)},
                          {"sem chave", Json{{"type", "call_offer"}, {"call_id", "call1"}}}};
  for (const Case& c : ignored) {
    SCOPED_TRACE(c.name);
    // waitFor turns the event loop until the coroutine has finished, so the checks after it see
    // the final state and not one halfway through.
    QCoro::waitFor(calls->handleCallOffer(caller, c.packet));
    EXPECT_FALSE(calls->incomingCall().has_value());
    EXPECT_FALSE(calls->hasCallInProgress());
  }

  QCoro::waitFor(calls->handleCallOffer(caller, offer(QStringLiteral("call1"), roomKey, /*video=*/true)));
  ASSERT_TRUE(calls->incomingCall().has_value());
  EXPECT_EQ(*calls->incomingCall(), (IncomingCallEvent{caller, QStringLiteral("call1"), true, false, std::nullopt}));
  EXPECT_TRUE(calls->hasCallInProgress());
  EXPECT_EQ(service->conversationsByKey.value(caller).name, QStringLiteral("Peer cccccc..."));
  // An offer naming a relay that no device of the caller lists keeps the default.
  EXPECT_EQ(calls->relayOf(QStringLiteral("call1")), BrindamelService::defaultRelay().u());

  // The same call again rings again; another call while it rings is answered busy.
  QCoro::waitFor(calls->handleCallOffer(caller, offer(QStringLiteral("call1"), roomKey, true)));
  // The history keeps timers that are no longer live, so two entries mean that the repeated offer
  // started a second 45 s ring timer.
  EXPECT_EQ(timers.onceHistory(), (QList<std::chrono::milliseconds>{45000ms, 45000ms}));
  // A repeat of the ringing call must not count as another call, or its own caller would be told
  // busy.
  EXPECT_TRUE(sent.empty());
  const QString other = account('d');
  QCoro::waitFor(calls->handleCallOffer(other, offer(QStringLiteral("call2"), roomKey)));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, other);
  EXPECT_EQ(sent[0].packet, (Json{{"type", "call_hangup"}, {"call_id", "call2"}, {"reason", "busy"}}));
  EXPECT_EQ(sent[0].ttl, 60);
  EXPECT_EQ(calls->incomingCall()->callId, QStringLiteral("call1"));
}

// An outgoing call makes the room live. The silent signalling leaves it connecting, and that is
// already enough for a new offer to be refused.
TEST_F(ServiceCallsTest, AnOfferDuringALiveRoomIsAnsweredBusy) {
  // A QPointer turns null once the call object is destroyed, so the assertion shows both that a
  // call was started and that it still exists.
  const QPointer<MeshCall> call = QCoro::waitFor(calls->startCall(account('e'), QStringLiteral("callX"), false));
  ASSERT_TRUE(call);
  ASSERT_EQ(sent.size(), 1u);
  // This refers into the vector, and the next packet sent may move its elements, so every read
  // through it comes before the second offer is handled.
  const Json& offered = sent[0].packet;
  EXPECT_EQ(offered["type"], "call_offer");
  EXPECT_EQ(offered["call_id"], "callX");
  // The room key is made anew for a call placed here, so only its form can be checked, not its
  // value.
  EXPECT_TRUE(isRoomHex(QString::fromStdString(offered["room_key"].get<std::string>())));
  EXPECT_EQ(QString::fromStdString(offered["relay"].get<std::string>()), BrindamelService::defaultRelay().u());
  EXPECT_EQ(offered["rtc"], 1);
  EXPECT_TRUE(calls->isCallTracked(QStringLiteral("callX")));

  QCoro::waitFor(calls->handleCallOffer(caller, offer(QStringLiteral("call1"), roomKey)));
  EXPECT_FALSE(calls->incomingCall().has_value());
  EXPECT_EQ(sentTypes().last(), QStringLiteral("ccc:call_hangup"));
  EXPECT_EQ(sent.back().packet["reason"], "busy");
}

// All rounds use the same calls object and the same call id, so each ending must leave nothing
// behind that would stop the next offer from ringing.
TEST_F(ServiceCallsTest, RingingEndsMissedRefusedOrHandledElsewhere) {
  struct Case {
    const char* name;
    std::function<void()> end;
    // Empty when this device must write no log entry for the ending.
    std::optional<CallOutcome> recorded;
    QStringList sentAfter;
  };
  // The order matters for the log. The first case writes call1 as missed, the second writes it
  // again in place, the third adds nothing, and the fourth turns the same entry into rejected, so
  // the size stays 1 throughout. In the second case, exactly one timer of 45 s may fire, which
  // also shows that the first case stopped its own.
  const Case cases[] = {
      {"desligou chamando", [&] { QCoro::waitFor(calls->handleCallHangup(caller, QStringLiteral("call1"), std::nullopt)); },
       CallOutcome::missed, {}},
      {"45 s", [&] { EXPECT_EQ(timers.fireEvery(45000ms), 1); }, CallOutcome::missed, {}},
      {"atendida noutro aparelho", [&] { QCoro::waitFor(calls->handleCallHandledElsewhere(QStringLiteral("call1"))); },
       std::nullopt, {}},
      {"recusada na notificação", [&] { calls->onNotificationAction(QStringLiteral("decline")); }, CallOutcome::rejected,
       {QStringLiteral("ccc:call_hangup"), QStringLiteral("eu:call_handled")}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    QCoro::waitFor(calls->handleCallOffer(caller, offer(QStringLiteral("call1"), roomKey)));
    // Made after the offer and anew in each round, so it counts only the signals sent by this
    // ending.
    QSignalSpy hungUp(calls.get(), &AccountCalls::callHungUp);
    const qsizetype logsBefore = calls->callLogs().size();
    c.end();
    EXPECT_FALSE(calls->incomingCall().has_value());
    EXPECT_FALSE(calls->hasCallInProgress());
    EXPECT_EQ(sentTypes(), c.sentAfter);
    if (c.recorded) {
      ASSERT_FALSE(calls->callLogs().isEmpty());
      const CallRecord top = calls->callLogs().first();
      EXPECT_EQ(top.callId, QStringLiteral("call1"));
      EXPECT_EQ(top.outcome, *c.recorded);
      EXPECT_EQ(top.direction, CallDirection::incoming);
      EXPECT_EQ(top.peerName, QStringLiteral("Peer cccccc..."));
      // Recording the same call again left one entry.
      EXPECT_EQ(calls->callLogs().size(), 1);
    } else {
      // A call taken on another device leaves the log as it was, but the hang-up signal must still
      // come once, so that whatever shows the ring here can close.
      EXPECT_EQ(calls->callLogs().size(), logsBefore);
      EXPECT_EQ(hungUp.count(), 1);
    }
    // A refusal carries no reason, while a busy answer carries "busy", and that is how the caller
    // tells them apart. The front packet is the hang-up to the caller, sent before the notice to
    // my other devices.
    if (!c.sentAfter.isEmpty()) {
      EXPECT_FALSE(sent.front().packet.contains("reason"));
    }
  }
}

TEST_F(ServiceCallsTest, HangupsFromOthersAreIgnoredAndBusyIsRemembered) {
  const QPointer<MeshCall> call = QCoro::waitFor(calls->startCall(caller, QStringLiteral("callX"), false));
  ASSERT_TRUE(call);
  // The call id is right but the sender is not the peer of callX, so neither the call nor the busy
  // mark may change.
  QCoro::waitFor(calls->handleCallHangup(account('f'), QStringLiteral("callX"), QStringLiteral("busy")));
  EXPECT_TRUE(calls->isCallTracked(QStringLiteral("callX")));
  EXPECT_FALSE(calls->wasCallBusy(QStringLiteral("callX")));

  QCoro::waitFor(calls->handleCallHangup(caller, QStringLiteral("callX"), QStringLiteral("busy")));
  // The busy mark outlives the call: it can still be asked for by id once the call is no longer
  // tracked.
  EXPECT_TRUE(calls->wasCallBusy(QStringLiteral("callX")));
  EXPECT_FALSE(calls->isCallTracked(QStringLiteral("callX")));
  // The room ends after the handler has returned, so the test turns the event loop until it is
  // gone, and then does the same for the log entry.
  waitUntil([&] { return !calls->calls().hasLiveCall(); });
  EXPECT_FALSE(calls->calls().hasLiveCall());
  // The outgoing call was turned away while it rang there, and no screen held it.
  waitUntil([&] { return !calls->callLogs().isEmpty(); });
  ASSERT_FALSE(calls->callLogs().isEmpty());
  EXPECT_EQ(calls->callLogs().first().outcome, CallOutcome::rejected);
  EXPECT_EQ(calls->callLogs().first().reason, QStringLiteral("Ocupado"));
  EXPECT_EQ(calls->callLogs().first().direction, CallDirection::outgoing);
}

// The other side's hang-up before it answered is a refusal; after it answered, it is not. The
// page hears the hang-up while the room still runs, or it would log a call it gave up itself.
TEST_F(ServiceCallsTest, MyCallHungUpThereIsRefusedOnlyBeforeItWasAnswered) {
  const struct {
    const char* name;
    bool answered;
    CallOutcome logged;
  } cases[] = {{"recusada", false, CallOutcome::rejected}, {"atendida e desligada", true, CallOutcome::cancelled}};
  // Each round gets an id of its own, feita-1 and then feita-2, so that the wait below cannot take
  // the last round's log entry for this one.
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString callId = QStringLiteral("feita-") + QString::number(++serial);
    const QPointer<MeshCall> call = QCoro::waitFor(calls->startCall(caller, callId, false));
    ASSERT_TRUE(call);
    // No room is ever reached here, so the answer packet alone makes the difference between a
    // rejected and a cancelled call.
    if (c.answered) QCoro::waitFor(calls->handleCallAnswer(caller, callId));
    // Stays empty if the signal never comes, or if the call object is already gone when it does.
    std::optional<MeshCallStatus> whenHeard;
    // The lambda holds references to locals of this round and has no context object to end it, so
    // it must be disconnected before they go out of scope.
    const QMetaObject::Connection heard = QObject::connect(calls.get(), &AccountCalls::callHungUp, [&] {
      if (call) whenHeard = call->status();
    });
    QCoro::waitFor(calls->handleCallHangup(caller, callId, std::nullopt));
    QObject::disconnect(heard);
    ASSERT_TRUE(whenHeard.has_value());
    EXPECT_NE(*whenHeard, MeshCallStatus::ended);
    waitUntil([&] { return !calls->callLogs().isEmpty() && calls->callLogs().first().callId == callId; });
    ASSERT_FALSE(calls->callLogs().isEmpty());
    EXPECT_EQ(calls->callLogs().first().callId, callId);
    EXPECT_EQ(calls->callLogs().first().outcome, c.logged);
    EXPECT_EQ(calls->callLogs().first().reason, QString());
  }
}

// A call replaced while its start still runs has ended before the service watches it: it must
// still be let go, and its peer told, or it counts as in progress for ever.
TEST_F(ServiceCallsTest, ACallReplacedWhileItStartsIsLetGo) {
  const QString other = account('d');
  // QCoro tasks start at once: the first runs to its first suspension, then the second starts and
  // replaces it, and only after that is either one awaited.
  QCoro::Task<QPointer<MeshCall>> first = calls->startCall(caller, QStringLiteral("callX"), false);
  QCoro::Task<QPointer<MeshCall>> second = calls->startCall(other, QStringLiteral("callY"), false);
  const QPointer<MeshCall> replaced = QCoro::waitFor(std::move(first));
  const QPointer<MeshCall> current = QCoro::waitFor(std::move(second));
  ASSERT_TRUE(current);
  EXPECT_EQ(calls->calls().callId(), QStringLiteral("callY"));
  waitUntil([&] { return !calls->isCallTracked(QStringLiteral("callX")); });
  EXPECT_FALSE(calls->isCallTracked(QStringLiteral("callX")));
  EXPECT_TRUE(calls->isCallTracked(QStringLiteral("callY")));
  EXPECT_TRUE(calls->placedCall(QStringLiteral("callY")).has_value()) << "the call placed is the one that runs";
  // The whole list is searched, because two starts that overlap leave no fixed position for this
  // hang-up.
  EXPECT_TRUE(std::any_of(sent.cbegin(), sent.cend(), [&](const SentPacket& p) {
    return p.to == caller && p.packet["type"] == "call_hangup" && p.packet["call_id"] == "callX";
  }));

  // With callY ended too, nothing may count as in progress. A callX that was never let go would
  // keep this true and make the wait run out.
  calls->hangupActiveCall();
  waitUntil([&] { return !calls->hasCallInProgress(); });
  EXPECT_FALSE(calls->hasCallInProgress());
}

TEST_F(ServiceCallsTest, AcceptingAnswersTheCallerAndStopsMyOtherDevices) {
  QCoro::waitFor(calls->handleCallOffer(caller, offer(QStringLiteral("call1"), roomKey)));
  // Accepting passes only the caller and the id, so the room key has to come from the offer that
  // was kept under that id.
  const QPointer<MeshCall> call = QCoro::waitFor(calls->acceptCall(caller, QStringLiteral("call1"), false));
  ASSERT_TRUE(call);
  EXPECT_EQ(sentTypes(), (QStringList{QStringLiteral("ccc:call_answer"), QStringLiteral("eu:call_handled")}));
  EXPECT_FALSE(calls->incomingCall().has_value());
  EXPECT_EQ(calls->calls().callId(), QStringLiteral("call1"));
  // The caller derives its room from the same key, so both secrets must match for the two to meet.
  // The relay here is the default, because the one named in the offer was not adopted.
  EXPECT_EQ(call->config().secret, *VoiceRoomSecret::fromChannelKey(service->bridge, roomKey,
                                                                      BrindamelService::defaultRelay().u()));

  // The call that was never offered here has no room to join.
  EXPECT_FALSE(QCoro::waitFor(calls->acceptCall(caller, QStringLiteral("nunca"), false)));
}

TEST_F(ServiceCallsTest, ACallThatCouldNotConnectIsLoggedAsFailedOnBothSidesFromItsStart) {
  // A fixed clock makes the logged time exact. It is never set back, so each round starts 40 s
  // after the one before.
  fixedNowMs = 1'800'000'000'000;
  struct Case {
    const char* name;
    bool incoming;
    bool screen;  // a call page is open and logs the call itself
  };
  const Case cases[] = {{"feita", false, false}, {"feita, com a página", false, true},
                        {"recebida", true, false}, {"recebida, com a página", true, true}};
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString callId = QStringLiteral("sem-caminho-") + QString::number(++serial);
    QPointer<MeshCall> call;
    // Read before the call starts. The clock then moves on by 40 s: the first round starts at
    // 1,800,000,000,000 and ends at 1,800,000,040,000, and the entry must hold the first number.
    const qint64 startedMs = *fixedNowMs;
    if (c.incoming) {
      QCoro::waitFor(calls->handleCallOffer(caller, offer(callId, roomKey)));
      call = QCoro::waitFor(calls->acceptCall(caller, callId, false));
    } else {
      call = QCoro::waitFor(calls->startCall(caller, callId, false));
    }
    ASSERT_TRUE(call);
    // An attached screen does its own logging, so this round checks that the two entries for one
    // call agree in the end.
    if (c.screen) calls->calls().attachUi();
    *fixedNowMs += 40'000;
    // The link never came up and the other side gave up on it.
    const MeshPeerInfo peer{QStringLiteral("sid"),
                            VoiceBadgeInfo{caller, QStringLiteral("aparelho"), QStringLiteral("0b"),
                                           makeTestAccount(service->bridge).list, {}}};
    // The peer's farewell is handed straight to the call, since the signalling carries nothing.
    // The call must be ended when this returns, with no turn of the event loop.
    call->onPeerSignal(peer, Json{{"k", "bye"}, {"reason", "falha"}});
    ASSERT_EQ(call->status(), MeshCallStatus::ended);
    // The page knows only that the call was never active, so it reports a refusal or a
    // cancellation. The entry must still say failed, with the text that explains it.
    if (c.screen) {
      // As the page logs a call that was never active.
      calls->recordCall(callId, c.incoming ? CallDirection::incoming : CallDirection::outgoing, false,
                        c.incoming ? CallOutcome::rejected : CallOutcome::cancelled, caller);
      // Undoes attachUi, so the next round starts without a screen.
      calls->calls().detachUi();
    }
    ASSERT_FALSE(calls->callLogs().isEmpty());
    EXPECT_EQ(calls->callLogs().first().callId, callId);
    const CallRecord entry = calls->callLogs().first();
    EXPECT_EQ(entry.outcome, CallOutcome::failed);
    EXPECT_EQ(entry.reason, QStringLiteral("Não foi possível conectar a chamada."));
    EXPECT_EQ(toMillis(entry.at), startedMs) << "the entry tells when the call began, not when it ended";
    EXPECT_FALSE(calls->isCallTracked(callId));
  }
}

TEST_F(ServiceCallsTest, ADeletedAccountsRingStopsAndItsCallsLeaveTheLog) {
  // The service reaches its own calls part through the factory.
  setAccountCallsFactory([this](BrindamelService& owner) {
    return std::make_unique<BrindamelServiceCalls>(owner, callsOptions());
  });
  // The part is fetched while the factory is installed. The factory holds a pointer to this
  // fixture, so it is cleared straight after and cannot be called once the test is over.
  auto* own = static_cast<BrindamelServiceCalls*>(service->callsPart());
  setAccountCallsFactory({});
  ASSERT_NE(own, nullptr);
  const QString other = account('d');
  // One entry for each of two peers, so that the deletion must pick by account: "old" goes with
  // the caller and "kept" stays.
  own->recordCall(QStringLiteral("old"), CallDirection::outgoing, false, CallOutcome::answered, caller);
  own->recordCall(QStringLiteral("kept"), CallDirection::incoming, false, CallOutcome::missed, other);
  QCoro::waitFor(own->handleCallOffer(caller, offer(QStringLiteral("call1"), roomKey)));
  ASSERT_TRUE(own->incomingCall().has_value());
  QSignalSpy hungUp(own, &AccountCalls::callHungUp);

  service->deletion()._applyAccountDeleted(caller, nowMillis());
  EXPECT_FALSE(own->incomingCall().has_value());
  EXPECT_FALSE(own->hasCallInProgress());
  ASSERT_EQ(hungUp.count(), 1);
  // The first argument of the first recorded signal, which is the id of the ring that was stopped.
  EXPECT_EQ(hungUp[0][0].toString(), QStringLiteral("call1"));
  EXPECT_EQ(ringTimers(), 0);
  ASSERT_EQ(own->callLogs().size(), 1);
  EXPECT_EQ(own->callLogs().first().callId, QStringLiteral("kept"));
  EXPECT_TRUE(sent.empty()) << "nothing goes back to a deleted account";
}

// Puts a group of four, my own account among them, straight into the service's memory.
// account('9') is left out and serves as the stranger.
class GroupRingTest : public ServiceCallsTest {
protected:
  void SetUp() override {
    ServiceCallsTest::SetUp();
    Group group;
    group.id = QStringLiteral("g1");
    group.name = QStringLiteral("Turma");
    group.groupKeyHex = QString(64, QLatin1Char('b'));
    group.memberPubkeys = {service->accountKey(), caller, account('d'), account('e')};
    service->groupsById.insert(group.id, group);
  }
  // Holds no time of its own: when the ring was sent is passed to handleGroupRing separately,
  // which lets a test choose its age.
  Json ring(const QString& ringId) const {
    return Json{{"type", "group_ring"}, {"group_id", "g1"}, {"ring_id", ringId.toStdString()}};
  }
  BrindamelServiceGroupRing& rings() { return calls->groupRing(); }
};

TEST_F(GroupRingTest, RingsAreTakenInByAgeAndRepeatsAreBusyOrDropped) {
  fixedNowMs = 1'800'000'000'000;
  // Sent 46 s ago, this ring is dropped, while the next one, at 44 s, still rings. The limit
  // between them fits the 45 s that a ring lasts.
  QCoro::waitFor(calls->handleGroupRing(caller, ring(QStringLiteral("ring-velho")), *fixedNowMs - 46000));
  EXPECT_FALSE(calls->incomingCall().has_value());
  QCoro::waitFor(calls->handleGroupRing(caller, ring(QStringLiteral("ring-1")), *fixedNowMs - 44000));
  ASSERT_TRUE(calls->incomingCall().has_value());
  EXPECT_EQ(calls->incomingCall()->groupId, QStringLiteral("g1"));

  // 10 s later the same member again: dropped without a word.
  *fixedNowMs += 10000;
  QCoro::waitFor(calls->handleGroupRing(caller, ring(QStringLiteral("ring-2")), *fixedNowMs));
  EXPECT_TRUE(sent.empty());
  // 25 s after the first: taken in, and busy while the first still rings.
  *fixedNowMs += 15000;
  // Moving the clock fires no timer, so ring-1 is still ringing after these 25 s and the new ring
  // finds the line busy.
  QCoro::waitFor(calls->handleGroupRing(caller, ring(QStringLiteral("ring-3")), *fixedNowMs));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].packet["answer"], "busy");
  EXPECT_EQ(sent[0].packet["ring_id"], "ring-3");
  EXPECT_EQ(calls->incomingCall()->callId, QStringLiteral("ring-1"));

  // Not a member, or blocked: dropped.
  QCoro::waitFor(calls->handleGroupRing(account('9'), ring(QStringLiteral("ring-4")), *fixedNowMs));
  EXPECT_EQ(sent.size(), 1u);

  // Declining answers the ringer and stops my other devices.
  EXPECT_EQ(rings().answerGroupRing(false), QStringLiteral("g1"));
  // The list was not cleared, so the busy answer is still at index 0 and the two packets of the
  // refusal follow at 1 and 2.
  EXPECT_EQ(sent[1].packet["answer"], "declined");
  EXPECT_EQ(sent[2].to, QStringLiteral("eu"));
  EXPECT_EQ(sent[2].packet, (Json{{"type", "call_handled"}, {"call_id", "ring-1"}}));
  EXPECT_FALSE(calls->incomingCall().has_value());
}

TEST_F(GroupRingTest, LeavingTheRoomCancelsTheRingsOfMembersWhoHaveNotAnswered) {
  // The result is the message to show, and std::nullopt means that the ring went out. Before the
  // room is joined, nobody can be rung.
  EXPECT_EQ(rings().ringGroupMembers(QStringLiteral("g1"), {caller}),
            QStringLiteral("Entre na sala de voz antes de chamar alguém."));
  calls->startCalls();
  ASSERT_EQ(QCoro::waitFor(calls->calls().joinGroup(QStringLiteral("g1"), false)), std::nullopt);
  ASSERT_TRUE(calls->calls().isActiveGroup(QStringLiteral("g1")));
  // Drops whatever joining sent, so that sent[0] below is a ring.
  sent.clear();
  EXPECT_EQ(rings().ringGroupMembers(QStringLiteral("g1"), {caller, account('d'), account('e')}), std::nullopt);
  EXPECT_EQ(sentTypes().count(QStringLiteral("ccc:group_ring")), 1);
  EXPECT_EQ(sent[0].ttl, 45);
  // Rung less than 30 s ago: nobody left to ring.
  EXPECT_EQ(rings().ringGroupMembers(QStringLiteral("g1"), {caller}), QStringLiteral("Ninguém para chamar agora."));

  // The id comes from the first packet and is then used in a reply from account('d'), so one ring
  // id covers every member rung together.
  const QString ringId = QString::fromStdString(sent[0].packet["ring_id"].get<std::string>());
  rings()._handleGroupRingReply(account('d'), Json{{"ring_id", ringId.toStdString()}, {"answer", "declined"}});
  EXPECT_EQ(calls->calls().active()->notice(), QStringLiteral("Peer dddddd... recusou."));
  sent.clear();
  QCoro::waitFor(calls->calls().endActive());
  waitUntil([&] { return !sent.empty(); });
  // The member who declined is not told; the other two are.
  EXPECT_EQ(sentTypes(), (QStringList{QStringLiteral("ccc:group_ring_cancel"), QStringLiteral("eee:group_ring_cancel")}));
  EXPECT_FALSE(rings().hasOutgoingRing(ringId));
}

}  // namespace
}  // namespace brindamel::testing
