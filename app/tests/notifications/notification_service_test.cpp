// The notification gateway on a recording facility: texts, the line buffer, ids, the set-up,
// clearing, taps, banners and the lifecycle state.
#include "await_task.h"
#include "notification_test_support.h"
#include "services/notification_service.h"

#include <QGuiApplication>
#include <QSet>
#include <QSignalSpy>
#include <qpa/qwindowsysteminterface.h>

#include <gtest/gtest.h>

#include <memory>

namespace brindamel::testing {
namespace {

// The gateway under test owns the facility; `recorded` is taken before the move and is valid as
// long as `service`. Tests that show something need no init() first, since showMessage sees to the
// set-up itself.
class NotificationServiceTest : public ::testing::Test {
 protected:
  NotificationServiceTest() {
    auto facility = std::make_unique<RecordingFacility>();
    recorded = facility.get();
    service = std::make_unique<NotificationService>(std::move(facility));
  }

  // Waits until the gateway has finished, so `recorded` can be read straight afterwards.
  void message(const QString& text, const QString& key, const QString& title = QStringLiteral("Ana")) {
    await(service->showMessage(text, key, title));
  }
  // An empty string when nothing was shown, since constLast() must not be called on an empty list.
  QString lastBody() const { return recorded->shown.isEmpty() ? QString() : recorded->shown.constLast().body; }

  RecordingFacility* recorded = nullptr;
  std::unique_ptr<NotificationService> service;
};

// A conversation buffers at most six lines. The first message shows its text alone; from the
// second on the count follows the newest text. The seventh pushes the oldest line out, so the text
// moves on to m7 while the count stays at 6.
TEST_F(NotificationServiceTest, SeventhMessageShowsNewestTextWithCountSix) {
  const QString expected[] = {
      QStringLiteral("m1"),
      QStringLiteral("m2 · 2 mensagens novas"),
      QStringLiteral("m3 · 3 mensagens novas"),
      QStringLiteral("m4 · 4 mensagens novas"),
      QStringLiteral("m5 · 5 mensagens novas"),
      QStringLiteral("m6 · 6 mensagens novas"),
      QStringLiteral("m7 · 6 mensagens novas"),
  };
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i + 1);
    message(QStringLiteral("m%1").arg(i + 1), QStringLiteral("saved_messages"), QStringLiteral("Notas"));
    // Every message is shown again, not just the first; the constant id checked below is what lets
    // the desktop replace the earlier notification instead of piling up seven.
    ASSERT_EQ(recorded->shown.size(), i + 1);
    const DesktopNotification& shown = recorded->shown.constLast();
    EXPECT_EQ(shown.body, expected[i]);
    EXPECT_EQ(shown.title, QStringLiteral("Notas"));
    EXPECT_EQ(shown.payload, QStringLiteral("saved_messages"));
    EXPECT_EQ(shown.id, 1312550993u);
    EXPECT_EQ(shown.descriptor.channelId, QStringLiteral("mensagens"));
    EXPECT_EQ(shown.descriptor.actionLabel, QStringLiteral("Abrir"));
  }

  // Another conversation keeps a buffer of its own.
  message(QStringLiteral("oi"), QStringLiteral("group_g1"));
  EXPECT_EQ(lastBody(), QStringLiteral("oi"));

  // Cleared, the conversation starts over with its own text alone.
  await(service->clearConversation(QStringLiteral("saved_messages")));
  // The cancel uses the id the messages were shown under, and group_g1 is left alone.
  EXPECT_EQ(recorded->cancelled, QList<std::uint32_t>{1312550993u});
  message(QStringLiteral("m8"), QStringLiteral("saved_messages"));
  EXPECT_EQ(lastBody(), QStringLiteral("m8"));

  // A conversation with nothing buffered cancels nothing.
  await(service->clearConversation(QStringLiteral("desconhecida")));
  // Still the single cancel from saved_messages above.
  EXPECT_EQ(recorded->cancelled.size(), 1);
}

TEST_F(NotificationServiceTest, IdsAreFnv1aOverUtf16UnitsAndNeverTheCallId) {
  // The hash is 32-bit FNV-1a with the top bit dropped. The empty key shows it best: nothing is
  // mixed in, so the offset basis 2166136261 (0x811C9DC5) remains, and without its top bit that is
  // 0x011C9DC5 = 18652613. A key that lands on the incoming-call id 0x7FFF0001 gets 0x7FFF0000
  // instead.
  const struct {
    const char* name;
    QString key;
    std::uint32_t id;
  } cases[] = {
      {"saved messages", QStringLiteral("saved_messages"), 1312550993u},
      {"hidden previews", QStringLiteral("_oculta"), 1444210u},
      {"empty key", QString(), 18652613u},
      {"one letter", QStringLiteral("a"), 1678518572u},
      // Both hash to the incoming-call id (the second only once the top bit is dropped); the
      // last unit of each is above 0xFF, so hashing bytes instead of units would miss them.
      {"call id, 31 bits", QStringLiteral("rvsh\u70D9"), 0x7FFF0000u},
      {"call id, 32 bits", QStringLiteral("eoln\uFB6C"), 0x7FFF0000u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    message(QStringLiteral("oi"), c.key);
    ASSERT_FALSE(recorded->shown.isEmpty());
    EXPECT_EQ(recorded->shown.constLast().id, c.id);
  }

  await(service->showIncomingCall(/*isVideo=*/false, QStringLiteral("Ana")));
  // The call keeps its id for itself. Were a conversation allowed to share it, a message could
  // replace a ringing call, and clearing that conversation would silence it.
  EXPECT_EQ(recorded->shown.constLast().id, NotificationService::kIncomingCallId);
}

TEST_F(NotificationServiceTest, IncomingCallAndMissedCall) {
  const struct {
    bool isVideo;
    const char* body;
  } calls[] = {{true, "Chamada de vídeo recebida"}, {false, "Chamada de voz recebida"}};
  // Both kinds of call use the same id, so a new call takes the place of the one before; only the
  // body tells video from voice.
  for (const auto& c : calls) {
    SCOPED_TRACE(c.body);
    await(service->showIncomingCall(c.isVideo, QStringLiteral("Ana · sala de voz de um grupo")));
    const DesktopNotification& shown = recorded->shown.constLast();
    EXPECT_EQ(shown.id, 0x7FFF0001u);
    EXPECT_EQ(shown.title, QStringLiteral("Ana · sala de voz de um grupo"));
    EXPECT_EQ(shown.body, QString::fromUtf8(c.body));
    EXPECT_EQ(shown.payload, QStringLiteral("call"));
    EXPECT_TRUE(shown.descriptor.criticalUrgency);
    EXPECT_EQ(shown.descriptor.timeoutMs, 60000);
    EXPECT_EQ(shown.descriptor.actionLabel, QStringLiteral("Atender"));
  }
  // Emptied so that the check below sees only what endIncomingCall shows.
  recorded->shown.clear();

  // Without both the conversation and the caller, only the ringing notification goes.
  await(service->endIncomingCall());
  await(service->endIncomingCall(QStringLiteral("k1"), std::nullopt));
  await(service->endIncomingCall(std::nullopt, QStringLiteral("Ana")));
  EXPECT_TRUE(recorded->shown.isEmpty());
  // Three calls, three cancels of the ringing id: it is cancelled whichever arguments are absent.
  EXPECT_EQ(recorded->cancelled, QList<std::uint32_t>(3, 0x7FFF0001u));

  // A missed call joins the conversation's lines under the caller's name.
  message(QStringLiteral("oi"), QStringLiteral("k1"));
  await(service->endIncomingCall(QStringLiteral("k1"), QStringLiteral("Bruno")));
  // The three cancels above plus this one; the missed call is shown as well as the ringing
  // cancelled.
  EXPECT_EQ(recorded->cancelled.size(), 4);
  EXPECT_EQ(recorded->shown.constLast().title, QStringLiteral("Bruno"));
  EXPECT_EQ(recorded->shown.constLast().payload, QStringLiteral("k1"));
  // The buffer held "oi", so the missed call is its second line and the count reads 2. The title
  // is the latest one, Bruno, not the Ana of the first message.
  EXPECT_EQ(lastBody(), QStringLiteral("Chamada perdida · 2 mensagens novas"));
}

// Covers the three ways set-up can end. In the failed case the facility would answer true, so only
// the exception can make the gateway unavailable.
TEST_F(NotificationServiceTest, SetUpRunsOnceAndEveryCallerSharesItsResult) {
  const struct {
    const char* name;
    bool answer;
    std::optional<QString> error;
    bool available;
  } cases[] = {
      {"available", true, std::nullopt, true},
      {"refused", false, std::nullopt, false},
      {"failed", true, QStringLiteral("sem servidor"), false},
  };
  // Set-up runs once per gateway, so each case builds its own instead of using the fixture's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto facility = std::make_unique<RecordingFacility>();
    // The gateway owns the facility after the move below; the reference serves as long as the
    // gateway lives.
    RecordingFacility& fake = *facility;
    fake.answer = c.answer;
    fake.initializeError = c.error;
    NotificationService gateway(std::move(facility));
    LogCatcher log;

    // Three callers at once, then one afterwards.
    QCoro::Task<bool> first = gateway.init();
    QCoro::Task<bool> second = gateway.init();
    QCoro::Task<void> showing = gateway.showMessage(QStringLiteral("oi"), QStringLiteral("k"), QStringLiteral("Ana"));
    EXPECT_EQ(await(std::move(first)), c.available);
    EXPECT_EQ(await(std::move(second)), c.available);
    await(std::move(showing));
    EXPECT_EQ(await(gateway.init()), c.available);
    // Counts the two overlapping init() calls, the showMessage and the late init() together: one
    // set-up served them all.
    EXPECT_EQ(fake.initializeCount, 1);
    EXPECT_EQ(gateway.available(), c.available);
    EXPECT_EQ(fake.settings.applicationName, QStringLiteral("Brindamel"));
    EXPECT_EQ(fake.settings.applicationUserModelId, QStringLiteral("Brindamel.Brindamel"));
    EXPECT_EQ(fake.settings.toastActivatorClassId, QStringLiteral("6f1d3c52-8b0e-4f7a-9c41-2e5a7d9b3f10"));
    // Once set-up has begun the facility can no longer be exchanged, whatever the result was.
    EXPECT_FALSE(gateway.installFacility(std::make_unique<RecordingFacility>()));

    // Unavailable, nothing is shown, buffered or cancelled.
    await(gateway.showIncomingCall(/*isVideo=*/true, QStringLiteral("Ana")));
    await(gateway.endIncomingCall(QStringLiteral("k"), QStringLiteral("Ana")));
    await(gateway.clearConversation(QStringLiteral("k")));
    await(gateway.clearAll());
    // When available, the message and both call notifications were shown and the ends and clears
    // cancelled, so both lists are filled; otherwise both stay empty.
    EXPECT_EQ(fake.shown.isEmpty(), !c.available);
    EXPECT_EQ(fake.cancelled.isEmpty(), !c.available);
    // Only the thrown error has a text to log; the plain refusal is not checked for a line.
    if (c.error) {
      EXPECT_TRUE(log.lines().contains(QStringLiteral("[Notificações] Indisponíveis: sem servidor")));
    }
  }
}

// Neither a call nor a hidden preview was shown here, yet both ids are cancelled: 2 conversations
// + 1 + 1 = 4.
TEST_F(NotificationServiceTest, ClearAllCancelsConversationsThenTheCallThenHiddenPreviews) {
  message(QStringLiteral("oi"), QStringLiteral("saved_messages"));
  message(QStringLiteral("oi"), QStringLiteral("a"));
  await(service->clearAll());
  ASSERT_EQ(recorded->cancelled.size(), 4);
  // The order among conversations is not part of the contract, so the first two are compared as a
  // set; the last two have fixed places.
  EXPECT_EQ(QSet<std::uint32_t>(recorded->cancelled.cbegin(), recorded->cancelled.cbegin() + 2),
            (QSet<std::uint32_t>{1312550993u, 1678518572u}));
  EXPECT_EQ(recorded->cancelled[2], 0x7FFF0001u);
  EXPECT_EQ(recorded->cancelled[3], 1444210u);
  // The update notice belongs to no conversation and must outlive clearAll.
  EXPECT_FALSE(recorded->cancelled.contains(NotificationService::kUpdateNoticeId));

  // The buffer is empty: each conversation starts over.
  message(QStringLiteral("de novo"), QStringLiteral("a"));
  EXPECT_EQ(lastBody(), QStringLiteral("de novo"));

  // A failed cancel stops the rest quietly.
  recorded->cancelled.clear();
  recorded->cancelError = QStringLiteral("falhou");
  await(service->clearAll());
  // The facility records an attempt before it throws, so the first one counts; the call and the
  // hidden previews are not tried after it.
  EXPECT_EQ(recorded->cancelled.size(), 1);
  message(QStringLiteral("outra vez"), QStringLiteral("a"));
  // The buffer is emptied even though the cancel failed. Had "de novo" stayed in it, this body
  // would end in a count of 2.
  EXPECT_EQ(lastBody(), QStringLiteral("outra vez"));
}

// Callers await these tasks without handling errors, so a facility error must end in the log. The
// await calls returning normally is half of the test.
TEST_F(NotificationServiceTest, ShowFailuresAreLoggedNotThrown) {
  recorded->showError = QStringLiteral("servidor caiu");
  LogCatcher log;
  await(service->showMessage(QStringLiteral("oi"), QStringLiteral("k"), QStringLiteral("Ana")));
  await(service->showIncomingCall(/*isVideo=*/false, QStringLiteral("Ana")));
  // Compares the whole list: one line for each failure, with a text of its own for calls, and
  // nothing else logged.
  EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("[Notificações] Falha ao mostrar: servidor caiu"),
                                      QStringLiteral("[Notificações] Falha ao mostrar chamada: servidor caiu")}));
}

TEST_F(NotificationServiceTest, TapsOnConversationsAndTheUpdateNoticeBecomePending) {
  // The facility receives the tap handler in initialize(), so no tap can reach the gateway before
  // this.
  ASSERT_TRUE(await(service->init()));
  QSignalSpy changes(&service->pendingConversation(), &PendingConversation::changed);
  // `pending` is the value after each tap. An ignored payload leaves the previous one standing,
  // which is why "call", "aviso" and the empty payload still expect saved_messages.
  const struct {
    const char* payload;
    std::optional<QString> pending;
  } cases[] = {
      {"saved_messages", QStringLiteral("saved_messages")},
      {"saved_messages", QStringLiteral("saved_messages")},  // the same again: no change heard
      {"call", QStringLiteral("saved_messages")},
      {"aviso", QStringLiteral("saved_messages")},
      {"", QStringLiteral("saved_messages")},
      {"group_g1", QStringLiteral("group_g1")},
      {"_oculta", QStringLiteral("_oculta")},
      {"update", QStringLiteral("update")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    recorded->tap(QString::fromUtf8(c.payload));
    EXPECT_EQ(service->pendingConversation().value(), c.pending);
  }
  // Four real changes out of eight taps: saved_messages, group_g1, _oculta and update. The repeat
  // and the three ignored payloads emit nothing.
  EXPECT_EQ(changes.size(), 4);
  service->pendingConversation().set(std::nullopt);
  EXPECT_EQ(service->pendingConversation().value(), std::nullopt);
}

TEST_F(NotificationServiceTest, InAppNoticesReachListenersWhateverTheDesktop) {
  // With the desktop refusing, a notice that depended on the set-up would be lost.
  recorded->answer = false;
  ASSERT_FALSE(await(service->init()));
  QSignalSpy notices(service.get(), &NotificationService::inAppNotices);
  const InAppNotice notice(QStringLiteral("k"), QStringLiteral("Solicitação de mensagem"),
                           QStringLiteral("Alguém que não está nos seus contatos quer conversar"));
  service->showInApp(notice);
  ASSERT_EQ(notices.size(), 1);
  // The spy stores arguments as QVariant, so this also proves that the notice type survives the
  // trip through the meta-type system.
  EXPECT_EQ(notices.at(0).at(0).value<InAppNotice>(), notice);
  EXPECT_TRUE(recorded->shown.isEmpty());
}

TEST_F(NotificationServiceTest, LifecycleIsResumedExactlyWhileTheApplicationIsActive) {
  // The gateway takes the state at construction, before any change is signalled. It is compared
  // with the application's current state, because the platform or an earlier test may have left
  // any.
  EXPECT_EQ(service->lifecycleState(), appLifecycleStateFrom(QGuiApplication::applicationState()));

  const struct {
    Qt::ApplicationState state;
    AppLifecycleState expected;
  } cases[] = {
      {Qt::ApplicationActive, AppLifecycleState::resumed},
      {Qt::ApplicationInactive, AppLifecycleState::inactive},
      {Qt::ApplicationActive, AppLifecycleState::resumed},
      {Qt::ApplicationHidden, AppLifecycleState::hidden},
      {Qt::ApplicationSuspended, AppLifecycleState::paused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.expected).data());
    // Synchronous delivery handles the change before returning; a queued one would leave the old
    // state to be read on the next line.
    QWindowSystemInterface::handleApplicationStateChanged<QWindowSystemInterface::SynchronousDelivery>(c.state);
    EXPECT_EQ(service->lifecycleState(), c.expected);
  }
  // Set-up must not reset the state: the last one sent was suspended, so it remains paused.
  ASSERT_TRUE(await(service->init()));
  EXPECT_EQ(service->lifecycleState(), AppLifecycleState::paused);
}

}  // namespace
}  // namespace brindamel::testing
