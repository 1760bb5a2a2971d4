// The one-to-one call page's decisions: phases, the no-answer time, the clock, the call-log
// entry and when the page closes, against a backend that records what was asked of it.
#include "call_screens_fakes.h"
#include "widgets/snack_bars.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

using Phase = CallScreenViewModel::Phase;

// One call page on a hand-driven clock. The clock is declared before the view model, so it
// outlives it on destruction.
struct Page {
  ManualClock clock;
  FakeCallBackend* backend = nullptr;
  std::unique_ptr<CallScreenViewModel> vm;
  FakeCall call;
  int closes = 0;

  // Building a Page already runs begin(), so whatever the start depends on must be set through
  // `prepare`; changes made afterwards act on a page that has begun.
  Page(bool incoming, bool video, bool autoAccept = false, bool reattach = false,
       std::function<void(FakeCallBackend&)> prepare = {}) {
    auto owned = std::make_unique<FakeCallBackend>();
    // The view model takes ownership below; this raw pointer stays usable only while vm lives.
    backend = owned.get();
    backend->nextCall = &call;
    if (prepare) prepare(*backend);
    vm = std::make_unique<CallScreenViewModel>(std::move(owned), clock);
    vm->setProperty("conversationName", QStringLiteral("Ana"));
    vm->setProperty("peer", QStringLiteral("peerkey"));
    vm->setProperty("video", video);
    vm->setProperty("incoming", incoming);
    vm->setProperty("autoAccept", autoAccept);
    vm->setProperty("callId", QStringLiteral("call_1"));
    vm->setProperty("reattach", reattach);
    // Connected before begin() so that no close request is missed. The lambda holds `this`, so a
    // Page must stay where it was built.
    QObject::connect(vm.get(), &CallScreenViewModel::closeRequested, [this] { ++closes; });
    vm->begin();
  }
};

TEST(CallScreenViewModelTest, ClockTextPadsAndNeverWrapsIntoHours) {
  // The last case is 7500 seconds: minutes run on to 125 instead of turning into 2 hours and 5
  // minutes.
  const std::vector<std::pair<qint64, QString>> cases = {
      {0, "00:00"}, {7, "00:07"}, {65, "01:05"}, {125 * 60, "125:00"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(CallScreenViewModel::clockText(seconds), text) << seconds;
}

TEST(CallScreenViewModelTest, OutgoingCallAnsweredCountsAndLogsAnswered) {
  Page page(/*incoming=*/false, /*video=*/false);
  EXPECT_EQ(page.backend->log, QStringList({"attach", "start 0"}));
  EXPECT_EQ(page.vm->statusText(), "Chamando…");
  EXPECT_FALSE(page.vm->backAllowed());

  // Backend signals carry a call id, and one for another call must leave this page's phase alone.
  emit page.backend->callAnswered(QStringLiteral("other_call"));
  EXPECT_EQ(page.vm->phase(), Phase::Calling);
  // The answer alone only reaches Connecting; the count starts when the call itself turns active.
  emit page.backend->callAnswered(QStringLiteral("call_1"));
  EXPECT_EQ(page.vm->phase(), Phase::Connecting);
  EXPECT_EQ(page.vm->statusText(), "Conectando…");
  EXPECT_FALSE(page.vm->backAllowed());

  page.call.set(MeshCallStatus::active);
  EXPECT_EQ(page.vm->statusText(), "00:00");
  EXPECT_TRUE(page.vm->live());
  EXPECT_TRUE(page.vm->backAllowed());
  // A late answer changes nothing; the 50 s limit no longer applies once the call is active.
  emit page.backend->callAnswered(QStringLiteral("call_1"));
  // 61,000 ms passes the 50,000 ms no-answer limit by 11 seconds, so a limit still running would
  // end the call here. The same step gives 01:01 on the page and 61 seconds in the log entry.
  page.clock.advance(61000);
  EXPECT_EQ(page.vm->phase(), Phase::Active);
  EXPECT_EQ(page.vm->statusText(), "01:01");

  page.vm->hangup();
  EXPECT_EQ(page.vm->statusText(), "Chamada encerrada");
  ASSERT_EQ(page.backend->records.size(), 1u);
  const Recorded& entry = page.backend->records[0];
  EXPECT_EQ(entry.direction, CallDirection::outgoing);
  EXPECT_EQ(entry.outcome, CallOutcome::answered);
  EXPECT_EQ(entry.seconds, 61);
  EXPECT_FALSE(entry.video);
  // The clock stopped with the call.
  page.clock.advance(700);
  // 700 ms is still short of the 800 ms closing delay; the next 100 ms complete it.
  EXPECT_EQ(page.closes, 0);
  page.clock.advance(100);
  EXPECT_EQ(page.closes, 1);
  // Hanging up an ended call must not write a second entry.
  page.vm->hangup();
  EXPECT_EQ(page.backend->records.size(), 1u);
}

// How a page ends: its text, the log entry (or none) and when it closes.
TEST(CallScreenViewModelTest, EndingsTable) {
  // `act` brings a freshly begun page to its end, and the loop below checks what follows. An empty
  // `outcome` means that no log entry may be written. In these rows the plain "Chamada encerrada"
  // closes after 800 ms, while a text that gives a reason stays for 1600 ms.
  struct Case {
    const char* name;
    bool incoming;
    bool video;
    std::function<void(Page&)> act;
    QString text;
    std::optional<CallOutcome> outcome;
    bool loggedVideo;
    int closeMs;
  };
  const std::vector<Case> cases = {
      {"nobody answers for 50 s", false, false,
       [](Page& p) {
         // Stops 1 ms short of the 50,000 ms limit to show that the page is still calling, then
         // crosses it.
         p.clock.advance(49999);
         // A failed ASSERT leaves just this lambda; the checks in the loop still run.
         ASSERT_EQ(p.vm->phase(), Phase::Calling);
         p.clock.advance(1);
       },
       "Sem resposta", CallOutcome::cancelled, false, 1600},
      {"the other side is busy", false, false,
       [](Page& p) {
         // The busy mark has to be in place before the hang-up, which is when the page picks its
         // text. Without it the same signal reads as a plain refusal.
         p.backend->busy.insert("call_1");
         emit p.backend->callHungUp("call_1");
       },
       "Ocupado", CallOutcome::rejected, false, 1600},
      {"the caller gave up while it rang", true, false, [](Page& p) { emit p.backend->callHungUp("call_1"); },
       "Chamada encerrada", std::nullopt, false, 800},
      {"declined here", true, true, [](Page& p) { p.vm->hangup(); }, "Chamada encerrada", CallOutcome::rejected, true,
       800},
      {"video call answered with voice only", true, true,
       [](Page& p) {
         // Answering without the camera does not turn this into a voice call in the log: the entry
         // still says video.
         p.vm->answer(false);
         p.call.set(MeshCallStatus::active);
         p.vm->hangup();
       },
       "Chamada encerrada", CallOutcome::answered, true, 800},
      {"voice call with the camera on at the end", true, false,
       [](Page& p) {
         p.vm->answer(false);
         p.call.set(MeshCallStatus::active);
         // The camera goes on after the call became active, and the entry is expected to say video
         // although the call began as voice.
         p.call.cam = true;
         p.vm->hangup();
       },
       "Chamada encerrada", CallOutcome::answered, true, 800},
      {"no call could be placed", false, false, [](Page&) {}, "Não foi possível iniciar a chamada",
       CallOutcome::cancelled, false, 1600},
      {"the call ended under the page", false, false,
       [](Page& p) {
         p.backend->tracked.insert("call_1");
         // Ended with neither an answer nor an endNotice, so the entry says cancelled and the text
         // is the plain one.
         p.call.set(MeshCallStatus::ended);
       },
       "Chamada encerrada", CallOutcome::cancelled, false, 800},
      // The calls layer gave up on a connection: the page says why, in its words.
      {"answered, but it never connected", false, false,
       [](Page& p) {
         // The answer is what makes this a failed call; the row above ends unanswered and is
         // logged as cancelled.
         emit p.backend->callAnswered("call_1");
         // The words must be on the call before its status changes, because the page ends, and
         // picks its text, during set().
         p.call.endNotice = QStringLiteral("Não foi possível conectar a chamada.");
         p.call.set(MeshCallStatus::ended);
       },
       "Não foi possível conectar a chamada.", CallOutcome::failed, false, 1600},
      {"its link went down and stayed down", true, false,
       [](Page& p) {
         p.vm->answer(false);
         // Having been active once is enough for the outcome answered, even though the link is
         // lost afterwards.
         p.call.set(MeshCallStatus::active);
         p.call.endNotice = QStringLiteral("A conexão caiu e não voltou. A chamada foi encerrada.");
         p.call.set(MeshCallStatus::ended);
       },
       "A conexão caiu e não voltou. A chamada foi encerrada.", CallOutcome::answered, false, 1600},
      {"the service reported the end before the call did", false, false,
       [](Page& p) {
         p.call.set(MeshCallStatus::active);
         p.call.endNotice = QStringLiteral("A conexão caiu e não voltou. A chamada foi encerrada.");
         // The status is written directly instead of through set(), so the page first learns of
         // the end from callHungUp and must still find the notice.
         p.call.status = MeshCallStatus::ended;
         emit p.backend->callHungUp("call_1");
       },
       "A conexão caiu e não voltou. A chamada foi encerrada.", CallOutcome::answered, false, 1600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is recognised by its name, so renaming it means changing this string too. Its `act`
    // is empty because the failure happens inside the Page constructor.
    const bool noCall = QString(c.name) == "no call could be placed";
    Page page(c.incoming, c.video, false, false, [&](FakeCallBackend& b) {
      // Page sets nextCall before it runs this hook, so the null replaces it in time for begin().
      if (noCall) b.nextCall = nullptr;
    });
    c.act(page);
    EXPECT_EQ(page.vm->phase(), Phase::Ended);
    EXPECT_EQ(page.vm->statusText(), c.text);
    if (c.outcome) {
      ASSERT_EQ(page.backend->records.size(), 1u);
      EXPECT_EQ(page.backend->records[0].outcome, *c.outcome);
      EXPECT_EQ(page.backend->records[0].video, c.loggedVideo);
      EXPECT_EQ(page.backend->records[0].direction, c.incoming ? CallDirection::incoming : CallDirection::outgoing);
    } else {
      EXPECT_TRUE(page.backend->records.empty());
    }
    // For a 1600 ms row this checks at 1599 ms that the page is open, then at 1600 ms that it has
    // asked to close exactly once.
    page.clock.advance(c.closeMs - 1);
    EXPECT_EQ(page.closes, 0);
    page.clock.advance(1);
    EXPECT_EQ(page.closes, 1);
  }
}

// What the log keeps of a call that never connected: refused by the other side (a busy line says
// so), or taken by either side and then failed, with the words the page ended with.
TEST(CallScreenViewModelTest, UnconnectedEndingsKeepTheirOutcomeAndReason) {
  // `reason` is what the log entry keeps, which is not always what the page shows.
  struct Case {
    const char* name;
    bool incoming;
    std::function<void(Page&)> act;
    CallOutcome outcome;
    QString reason;
  };
  const std::vector<Case> cases = {
      {"declined there", false, [](Page& p) { emit p.backend->callHungUp("call_1"); }, CallOutcome::rejected, ""},
      {"busy there", false,
       [](Page& p) {
         // Same outcome as the row above; the busy mark adds just the reason.
         p.backend->busy.insert("call_1");
         emit p.backend->callHungUp("call_1");
       },
       CallOutcome::rejected, "Ocupado"},
      {"given up here while it rang there", false, [](Page& p) { p.vm->hangup(); }, CallOutcome::cancelled, ""},
      {"answered there, no connection", false,
       [](Page& p) {
         // Taken by the other side and then ended without ever being active: failed, with the
         // notice as the reason.
         emit p.backend->callAnswered("call_1");
         p.call.endNotice = QStringLiteral("Não foi possível conectar a chamada.");
         p.call.set(MeshCallStatus::ended);
       },
       CallOutcome::failed, "Não foi possível conectar a chamada."},
      {"answered here, no connection", true,
       [](Page& p) {
         // The same ending as the row above, but here it is this side's answer() that counts as
         // taking the call.
         p.vm->answer(false);
         p.call.endNotice = QStringLiteral("Não foi possível conectar a chamada.");
         p.call.set(MeshCallStatus::ended);
       },
       CallOutcome::failed, "Não foi possível conectar a chamada."},
      {"answered here, given up while connecting", true,
       [](Page& p) {
         p.vm->answer(false);
         // After answer() a hang-up no longer means a refusal: the call was taken but never
         // connected, so it is logged as failed, without a reason.
         p.vm->hangup();
       },
       CallOutcome::failed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page(c.incoming, false);
    c.act(page);
    ASSERT_EQ(page.backend->records.size(), 1u);
    EXPECT_EQ(page.backend->records[0].outcome, c.outcome);
    // A plain ending leaves this empty: the "Chamada encerrada" that a local hang-up shows is not
    // stored as a reason.
    EXPECT_EQ(page.backend->records[0].reason, c.reason);
  }
}

TEST(CallScreenViewModelTest, RingingIsRefusedOrAnsweredOnce) {
  Page declined(/*incoming=*/true, /*video=*/false);
  EXPECT_EQ(declined.vm->statusText(), "Chamada recebida…");
  declined.vm->hangup();
  // While ringing, hangup() has to reach the backend as a reject; a hangup request would be the
  // wrong one for a call not yet taken.
  EXPECT_TRUE(declined.backend->log.contains("reject"));
  EXPECT_FALSE(declined.backend->log.contains("hangup"));

  Page video(/*incoming=*/true, /*video=*/true);
  EXPECT_EQ(video.vm->statusText(), "Chamada de vídeo recebida…");
  video.vm->answer(true);
  // The second tap finds the page already in Connecting and must not send another accept.
  video.vm->answer(true);
  EXPECT_EQ(video.backend->log.count("accept 1"), 1);
  EXPECT_EQ(video.vm->phase(), Phase::Connecting);

  // Accepted from the desktop notification: the service marks its pending call.
  Page notified(/*incoming=*/true, /*video=*/false);
  // Same peer but another call id: the page must keep ringing. The event below differs in the id
  // alone and is answered.
  notified.backend->incoming = IncomingCallEvent{"peerkey", "other", false, true, std::nullopt};
  emit notified.backend->serviceChanged();
  EXPECT_EQ(notified.vm->phase(), Phase::Ringing);
  notified.backend->incoming = IncomingCallEvent{"peerkey", "call_1", false, true, std::nullopt};
  emit notified.backend->serviceChanged();
  EXPECT_EQ(notified.backend->log.count("accept 0"), 1);

  // Auto-accept answers after the first frame, without ringing.
  Page automatic(/*incoming=*/true, /*video=*/true, /*autoAccept=*/true);
  EXPECT_EQ(automatic.vm->phase(), Phase::Ringing);
  // Advancing by zero runs what is already due. The accept is deferred to the clock, which is why
  // the page still reads Ringing right after begin().
  automatic.clock.advance(0);
  EXPECT_EQ(automatic.backend->log.count("accept 1"), 1);
}

TEST(CallScreenViewModelTest, ReopenedPageShowsTheRunningCall) {
  FakeCall running;
  running.status = MeshCallStatus::active;
  running.connectedSinceMs = 1000;
  // The call connected at 1000 and it is now 61,500, so 60,500 ms have passed; the half second is
  // dropped and the page shows 01:00.
  Page page(false, false, false, /*reattach=*/true, [&](FakeCallBackend& b) {
    b.live = &running;
    b.now = 1000 + 60500;
  });
  EXPECT_EQ(page.vm->phase(), Phase::Active);
  EXPECT_EQ(page.vm->statusText(), "01:00");
  EXPECT_TRUE(page.vm->showStage());
  page.clock.advance(1000);
  EXPECT_EQ(page.vm->statusText(), "01:01");
  // Reattaching takes over the running call; a "start" in the log would mean a second one was
  // placed.
  EXPECT_FALSE(page.backend->log.join(" ").contains("start"));

  // The bar knows only the call: the entry takes how the call began from the calls part.
  FakeCall answered;
  answered.status = MeshCallStatus::active;
  answered.connectedSinceMs = 1000;
  Page incoming(false, false, false, /*reattach=*/true, [&](FakeCallBackend& b) {
    b.live = &answered;
    b.now = 5000;
    // Contradicts the page's own incoming and video properties, both false, so the entry checked
    // below shows which source wins.
    b.placed = std::pair(CallDirection::incoming, true);
  });
  emit incoming.backend->callHungUp("call_1");
  ASSERT_EQ(incoming.backend->records.size(), 1u);
  EXPECT_EQ(incoming.backend->records[0].direction, CallDirection::incoming);
  EXPECT_TRUE(incoming.backend->records[0].video);
  EXPECT_EQ(incoming.backend->records[0].outcome, CallOutcome::answered);
}

TEST(CallScreenViewModelTest, NoticesAreTakenWhenShown) {
  // The snack bars are shared by the whole process, so bars left by earlier tests have to be
  // cleared before anything is checked.
  SnackBars& bars = SnackBars::instance();
  const auto idle = [&] {
    while (bars.visible()) bars.hideCurrent();
  };
  idle();
  FakeCall running;
  running.status = MeshCallStatus::active;
  running.connectedSinceMs = 0;
  Page page(false, false, false, /*reattach=*/true, [&](FakeCallBackend& b) { b.live = &running; });

  // The same text twice is shown twice: it is taken off the call each time.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    running.notice = QStringLiteral("Ana recusou.");
    emit running.changed();
    // Showing the notice also removes it from the call. Were it left there, each later changed()
    // would show it again.
    EXPECT_FALSE(running.notice.has_value());
    EXPECT_TRUE(bars.visible());
    EXPECT_EQ(bars.text(), QStringLiteral("Ana recusou."));
    // Emptied after each round, so a visible bar in the second round can only be a new one.
    idle();
  }

  // A page opened again shows nothing already shown.
  Page again(false, false, false, /*reattach=*/true, [&](FakeCallBackend& b) { b.live = &running; });
  EXPECT_FALSE(bars.visible());
}

TEST(CallScreenViewModelTest, ReopenedPageOfAnEndedCallPlacesNothing) {
  // No live call is given to the backend, so there is nothing to reattach to. The page goes
  // straight to Ended and must neither place a call nor log one, yet it still closes after the
  // usual 800 ms.
  Page page(false, false, false, /*reattach=*/true);
  EXPECT_EQ(page.vm->phase(), Phase::Ended);
  EXPECT_EQ(page.vm->statusText(), "Chamada encerrada");
  EXPECT_EQ(page.backend->log, QStringList({"attach"}));
  EXPECT_TRUE(page.backend->records.empty());
  page.clock.advance(800);
  EXPECT_EQ(page.closes, 1);
}

TEST(CallScreenViewModelTest, LeavingThePageNeverEndsTheCall) {
  // Declared outside the inner scope because the backend dies with the page and its own log can no
  // longer be read then.
  QStringList asked;
  {
    Page page(false, false);
    page.backend->afterlife = &asked;
    page.call.set(MeshCallStatus::active);
  }
  // The first two requests came before `afterlife` was set, so the whole log is handed over. It
  // ends in "detach", with no "hangup" for the call still active.
  EXPECT_EQ(asked, QStringList({"attach", "start 0", "detach"}));
}

}  // namespace
}  // namespace brindamel::testing
