// The gateway on the D-Bus facility, against a recording notification server on a private bus:
// what goes over the wire, escaping, replacing and closing, taps, a server that goes away.
#include "await_task.h"
#include "notification_test_support.h"
#include "platform/linux/dbus_notification_facility.h"
#include "private_bus.h"
#include "recording_notification_server.h"
#include "services/notification_service.h"

#include <QDBusMessage>

#include <gtest/gtest.h>

#include <memory>

namespace brindamel::testing {
namespace {

// Without body-markup among its capabilities, a server gets bodies exactly as written; with it,
// they are escaped first.
const QStringList kPlainServer = {QStringLiteral("actions"), QStringLiteral("body")};
const QStringList kMarkupServer = {QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup"),
                                   QStringLiteral("body-hyperlinks"), QStringLiteral("body-images")};
// The service's own id for the conversation with the key saved_messages. The facility maps it to
// the id that the server handed out, which is a different number.
constexpr std::uint32_t kSavedMessagesId = 1312550993u;

// Runs the real service and facility against a recording server, each side on its own connection
// to a private bus. Members are destroyed in reverse order: the service with its facility first,
// then the server, then the bus.
class DBusFacilityTest : public ::testing::Test {
 protected:
  // Each test calls this first, with the capabilities its server should announce. The server must
  // be on the bus before init, which returns false when there is none.
  void start(const QStringList& capabilities) {
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
    server = std::make_unique<RecordingNotificationServer>(bus.connect(QStringLiteral("server")), capabilities);
    ASSERT_TRUE(server->start());
    auto facility = std::make_unique<DBusNotificationFacility>(bus.connect(QStringLiteral("client")));
    // The service takes ownership of the facility, so this pointer is valid only as long as
    // service lives.
    desktop = facility.get();
    service = std::make_unique<NotificationService>(std::move(facility));
    ASSERT_TRUE(await(service->init()));
  }

  // Returns once the show has finished, so a test can look at the server's records straight after
  // it. The defaults put messages in the same conversation, where a later one replaces an earlier
  // one.
  void message(const QString& text, const QString& key = QStringLiteral("saved_messages"),
               const QString& title = QStringLiteral("Notas")) {
    await(service->showMessage(text, key, title));
  }

  // Declared first: the bus outlives everything connected to it.
  PrivateBus bus;
  std::unique_ptr<RecordingNotificationServer> server;
  DBusNotificationFacility* desktop = nullptr;
  std::unique_ptr<NotificationService> service;
};

TEST_F(DBusFacilityTest, SendsEachKindWithItsTextsActionUrgencyAndTimeOut) {
  start(kPlainServer);
  message(QStringLiteral("a < b & c > d"), QStringLiteral("saved_messages"), QStringLiteral("Notas <b>"));
  await(service->showIncomingCall(/*isVideo=*/true, QStringLiteral("Ana")));
  ASSERT_EQ(server->notifies.size(), 2);

  const auto& text = server->notifies[0];
  EXPECT_EQ(text.appName, QStringLiteral("Brindamel"));
  // Zero asks for a new notification instead of replacing one.
  EXPECT_EQ(text.replacesId, 0u);
  EXPECT_EQ(text.appIcon, QString());
  EXPECT_EQ(text.summary, QStringLiteral("Notas <b>"));
  EXPECT_EQ(text.body, QStringLiteral("a < b & c > d"));  // this server shows bodies as plain text
  // The list alternates between an action's key and its label.
  EXPECT_EQ(text.actions, (QStringList{QStringLiteral("default"), QStringLiteral("Abrir")}));
  // The type is checked apart from the value because toInt would also accept a wider integer,
  // while the notification specification wants a single byte here.
  EXPECT_EQ(text.hints.value(QStringLiteral("urgency")).metaType(), QMetaType::fromType<uchar>());
  EXPECT_EQ(text.hints.value(QStringLiteral("urgency")).toInt(), 1);
  EXPECT_EQ(text.hints.value(QStringLiteral("category")).toString(), QStringLiteral("im.received"));
  // Leaves the time on screen to the server, whereas the call below sets 60000 milliseconds, one
  // minute.
  EXPECT_EQ(text.expireTimeout, -1);

  const auto& call = server->notifies[1];
  EXPECT_EQ(call.summary, QStringLiteral("Ana"));
  EXPECT_EQ(call.body, QStringLiteral("Chamada de vídeo recebida"));
  EXPECT_EQ(call.actions, (QStringList{QStringLiteral("default"), QStringLiteral("Atender")}));
  // Calls are sent as critical, 2, and messages as normal, 1.
  EXPECT_EQ(call.hints.value(QStringLiteral("urgency")).toInt(), 2);
  EXPECT_EQ(call.expireTimeout, 60000);
  EXPECT_NE(call.id, text.id);
}

TEST_F(DBusFacilityTest, BodiesCannotBecomeMarkupOnAServerThatReadsIt) {
  start(kMarkupServer);
  // Ampersands and angle brackets are replaced, while quotation marks stay as they are. Text that
  // already looks escaped is escaped again, so the reader sees exactly what was typed.
  const struct {
    const char* body;
    const char* sent;
  } cases[] = {
      {"<a href=\"https://h.example/x\">abra</a>", "&lt;a href=\"https://h.example/x\"&gt;abra&lt;/a&gt;"},
      {"<img src=\"http://192.168.0.1/p.png\"/>", "&lt;img src=\"http://192.168.0.1/p.png\"/&gt;"},
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"&amp; já escapado", "&amp;amp; já escapado"},
      {"<b>negrito</b> 😀", "&lt;b&gt;negrito&lt;/b&gt; 😀"},
      {"sem marcação", "sem marcação"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // All cases use the key k, so without this the second body would end in a count of new
    // messages and no longer match.
    await(service->clearAll());
    message(QString::fromUtf8(c.body), QStringLiteral("k"), QStringLiteral("<i>Ana</i>"));
    ASSERT_FALSE(server->notifies.isEmpty());
    EXPECT_EQ(server->notifies.constLast().body, QString::fromUtf8(c.sent));
    EXPECT_EQ(server->notifies.constLast().summary, QStringLiteral("<i>Ana</i>"));  // summaries are never markup
  }
}

TEST_F(DBusFacilityTest, ReplacesWhatItShowsAndClosesIt) {
  start(kPlainServer);
  message(QStringLiteral("m1"));
  message(QStringLiteral("m2"));
  await(service->showIncomingCall(/*isVideo=*/false, QStringLiteral("Ana")));
  ASSERT_EQ(server->notifies.size(), 3);
  const uint first = server->notifies[0].id;
  EXPECT_NE(first, 0u);
  EXPECT_EQ(desktop->serverIdForTesting(kSavedMessagesId), first);
  // The second message of a conversation takes the place of the first, and its body also carries
  // the count, here 2.
  EXPECT_EQ(server->notifies[1].replacesId, first);
  EXPECT_EQ(server->notifies[1].body, QStringLiteral("m2 · 2 mensagens novas"));
  // A call has an id of its own and leaves the message's notification alone.
  EXPECT_EQ(server->notifies[2].replacesId, 0u);
  // Three Notify calls, one of them a replacement, leave two notifications open.
  EXPECT_EQ(server->open.size(), 2);

  await(service->clearConversation(QStringLiteral("saved_messages")));
  // Only the conversation's notification is closed; the call stays open.
  EXPECT_EQ(server->closes, QList<uint>{first});
  EXPECT_EQ(server->open.size(), 1);
  EXPECT_EQ(desktop->serverIdForTesting(kSavedMessagesId), std::nullopt);

  // Dismissed by the user, a notification is not replaced but shown anew.
  message(QStringLiteral("m3"));
  const uint second = server->notifies.constLast().id;
  EXPECT_EQ(server->notifies.constLast().replacesId, 0u);
  server->dismiss(second);
  // The dismissal reaches the facility as a signal, some time after dismiss returns. Without this
  // wait, m4 could still be sent with the old id.
  ASSERT_TRUE(waitUntil([&] { return !desktop->serverIdForTesting(kSavedMessagesId); }));
  message(QStringLiteral("m4"));
  EXPECT_EQ(server->notifies.constLast().replacesId, 0u);

  // Two shows at once still make one notification.
  await(service->clearAll());
  EXPECT_TRUE(server->open.isEmpty());
  // QCoro tasks start running when they are called, so both shows are under way before either is
  // awaited. The second may begin before the server has answered the first with an id, and must
  // still end up replacing it.
  QCoro::Task<void> a = service->showMessage(QStringLiteral("x"), QStringLiteral("k"), QStringLiteral("Ana"));
  QCoro::Task<void> b = service->showMessage(QStringLiteral("y"), QStringLiteral("k"), QStringLiteral("Ana"));
  await(std::move(a));
  await(std::move(b));
  EXPECT_EQ(server->open.size(), 1);
}

TEST_F(DBusFacilityTest, OnlyTheServerCanTapANotification) {
  start(kPlainServer);
  // Two conversations are on screen, so the one that opens tells which tap was accepted.
  message(QStringLiteral("oi"), QStringLiteral("group_g1"), QStringLiteral("Grupo"));
  const uint id = server->notifies.constLast().id;
  message(QStringLiteral("nota"));
  const uint notes = server->notifies.constLast().id;
  QStringList opened;  // every conversation a tap opened, in order
  QObject::connect(&service->pendingConversation(), &PendingConversation::changed,
                   [&] { opened << service->pendingConversation().value().value_or(QString()); });

  // Another program on the bus sends the same signal.
  QDBusConnection forger = bus.connect(QStringLiteral("forger"));
  QDBusMessage forged = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                   QStringLiteral("org.freedesktop.Notifications"),
                                                   QStringLiteral("ActionInvoked"));
  // The id and the action key are both right, so the sender is the only thing that can give the
  // signal away.
  forged << id << QStringLiteral("default");
  ASSERT_TRUE(forger.send(forged));
  // The bus answers the forger only after passing its signal on, so the signal comes before
  // anything the server sends from now on.
  const QDBusMessage answer = forger.call(QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
  ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
  // Comes from the real server and names a real notification, but with an action key other than
  // default.
  server->tap(id, QStringLiteral("outra"));
  server->tap(id + 100);
  // A real tap after them: when it has opened its conversation, any of them that counted would
  // have opened one before it.
  server->tap(notes);
  ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
  // Comparing the joined list shows that saved_messages was opened and nothing before it; group_g1
  // would have come first if an earlier signal had counted.
  EXPECT_EQ(opened.join(u' ').toStdString(), "saved_messages");

  // The ignored signals have not used up this notification: a proper tap still opens its
  // conversation.
  server->tap(id);
  EXPECT_TRUE(waitUntil([&] { return service->pendingConversation().value() == QStringLiteral("group_g1"); }));
}

TEST_F(DBusFacilityTest, ANewServerIsNotAskedToReplaceTheOldOnesIds) {
  start(kPlainServer);
  message(QStringLiteral("m1"));
  server->stop();
  // The facility drops its ids when the server leaves the bus. Waiting for that makes sure the
  // next message meets a facility that has already noticed.
  ASSERT_TRUE(waitUntil([&] { return !desktop->serverIdForTesting(kSavedMessagesId); }));

  // Another server takes the name, and it reads markup.
  RecordingNotificationServer next(bus.connect(QStringLiteral("next")), kMarkupServer);
  ASSERT_TRUE(next.start());
  message(QStringLiteral("<b>m2</b>"));
  ASSERT_EQ(next.notifies.size(), 1);
  EXPECT_EQ(next.notifies[0].replacesId, 0u);
  // The escaping shows that the new server's capabilities are used, not those of the old one,
  // which got plain text. The count is still 2 because the service keeps it, and m1 was never
  // cleared.
  EXPECT_EQ(next.notifies[0].body, QStringLiteral("&lt;b&gt;m2&lt;/b&gt; · 2 mensagens novas"));
}

TEST_F(DBusFacilityTest, FailuresAreLoggedAndSetUpWithoutAServerLeavesNotificationsOff) {
  start(kPlainServer);
  // From here on the server answers Notify with this error.
  server->notifyError = QStringLiteral("org.freedesktop.DBus.Error.Failed");
  {
    LogCatcher log;
    // The failure does not reach the caller: the await completes normally and the log line is the
    // only trace.
    message(QStringLiteral("oi"));
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral(
                               "[Notificações] Falha ao mostrar: o serviço de notificações falhou em Notify "
                               "(org.freedesktop.DBus.Error.Failed: recusado)")});
  }

  server->stop();
  // A second service on its own connection, set up when no server holds the name any more.
  NotificationService alone(std::make_unique<DBusNotificationFacility>(bus.connect(QStringLiteral("alone"))));
  LogCatcher log;
  EXPECT_FALSE(await(alone.init()));
  // Exactly one line is logged for the failed set-up. The next check reads the last line, because
  // the same catcher goes on collecting.
  ASSERT_EQ(log.lines().size(), 1);
  EXPECT_TRUE(log.lines()[0].startsWith(QStringLiteral("[Notificações] Indisponíveis: o serviço de notificações")));

  // Nothing listens at this address, so here the bus itself is out of reach, not just the server,
  // and the message says so.
  NotificationService nowhere(std::make_unique<DBusNotificationFacility>(
      QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("nowhere"))));
  EXPECT_FALSE(await(nowhere.init()));
  EXPECT_TRUE(log.lines().constLast().startsWith(QStringLiteral("[Notificações] Indisponíveis: barramento D-Bus inacessível")));
  // QtDBus keeps named connections in a list for the whole process, so this name has to be removed
  // explicitly.
  QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
}

}  // namespace
}  // namespace brindamel::testing
