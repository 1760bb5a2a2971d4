// The gateway on the desktop's own facility (the session bus) against a real notification
// server, dunst, on the test's X display: ids, replacing, closing and a tap.
#include "await_task.h"
#include "notification_test_support.h"
#include "platform/desktop_notifications.h"
#include "platform/linux/dbus_notification_facility.h"
#include "services/notification_service.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace brindamel::testing {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kDunstInterface = QStringLiteral("org.dunstproject.cmd0");
// The number the gateway derives from the key saved_messages. It is the gateway's own id, not the
// server's: the facility keeps the pair, and serverIdForTesting looks up the server's id by this
// one.
constexpr std::uint32_t kSavedMessagesId = 1312550993u;

// Each test gets a fresh dunst with its own configuration, and a real facility behind the gateway.
// What dunst holds is read back through its own D-Bus interface, so a test checks the server's
// view as well as the gateway's.
class DesktopServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
    ASSERT_TRUE(_dir.isValid());
    QFile config(_dir.filePath(QStringLiteral("dunstrc")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    // Markup on, as many desktops have it: bodies must arrive escaped.
    config.write("[global]\n    markup = full\n");
    config.close();
    _dunst.setProcessChannelMode(QProcess::MergedChannels);
    _dunst.start(QStringLiteral("dunst"), {QStringLiteral("-config"), config.fileName()});
    ASSERT_TRUE(_dunst.waitForStarted(5000)) << "dunst is missing (scripts/setup installs it)";
    // A started process does not own the bus name yet, so set-up polls the bus before the gateway
    // looks for a server.
    ASSERT_TRUE(waitUntil([] {
      return QDBusConnection::sessionBus().interface()->isServiceRegistered(kService).value();
    })) << "dunst did not take the notification service name: " << _dunst.readAll().toStdString();

    auto facility = makeDesktopNotificationFacility();
    // Taken before the facility moves into the service, which owns it from then on; the pointer is
    // valid only while the service lives.
    desktop = dynamic_cast<DBusNotificationFacility*>(facility.get());
    ASSERT_NE(desktop, nullptr);
    service = std::make_unique<NotificationService>(std::move(facility));
    ASSERT_TRUE(await(service->init()));
  }

  void TearDown() override {
    // The gateway goes while its server still runs. After a failed SetUp the service may still be
    // null, which reset() accepts.
    service.reset();
    _dunst.terminate();
    // The second wait reaps a killed process, so that the QProcess is not destroyed while running;
    // if dunst has already finished it returns at once.
    if (!_dunst.waitForFinished(5000)) _dunst.kill();
    _dunst.waitForFinished(5000);
  }

  // A failed call gives 1000, a count no test expects, so an error cannot pass for an empty
  // server.
  uint dunstCount(const QString& property) const {
    QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kDunstInterface << property;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get);
    if (reply.type() != QDBusMessage::ReplyMessage) return 1000;
    // Properties.Get wraps its answer in a D-Bus variant, so the value is unpacked twice before it
    // becomes a number.
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt();
  }
  // Notifications the server holds open, shown or waiting for room.
  uint openCount() const { return dunstCount(QStringLiteral("displayedLength")) + dunstCount(QStringLiteral("waitingLength")); }

  DBusNotificationFacility* desktop = nullptr;
  std::unique_ptr<NotificationService> service;

 private:
  QTemporaryDir _dir;
  QProcess _dunst;
};

TEST_F(DesktopServerTest, GivesAnIdReplacesAndCloses) {
  await(service->showMessage(QStringLiteral("Olá"), QStringLiteral("saved_messages"), QStringLiteral("Notas")));
  const std::optional<uint> id = desktop->serverIdForTesting(kSavedMessagesId);
  ASSERT_TRUE(id.has_value());
  EXPECT_NE(*id, 0u);
  // Polled, because the count is dunst's own state and is read over the bus.
  EXPECT_TRUE(waitUntil([&] { return openCount() == 1; }));

  // The same key gives the same gateway id, so this replaces the first notification: the server id
  // stays and the count remains 1, where a second notification would make it 2.
  await(service->showMessage(QStringLiteral("<b>Tudo</b> bem?"), QStringLiteral("saved_messages"),
                             QStringLiteral("Notas")));
  EXPECT_EQ(desktop->serverIdForTesting(kSavedMessagesId), id);
  EXPECT_EQ(openCount(), 1u);

  // The call has an id of its own and opens beside the conversation: 1 + 1 = 2.
  await(service->showIncomingCall(/*isVideo=*/false, QStringLiteral("Ana")));
  EXPECT_TRUE(waitUntil([&] { return openCount() == 2; }));

  // Only the conversation closes, the call stays (2 - 1 = 1), and the facility forgets the server
  // id it held for the conversation.
  await(service->clearConversation(QStringLiteral("saved_messages")));
  EXPECT_TRUE(waitUntil([&] { return openCount() == 1; }));
  EXPECT_EQ(desktop->serverIdForTesting(kSavedMessagesId), std::nullopt);

  await(service->clearAll());
  EXPECT_TRUE(waitUntil([&] { return openCount() == 0; }));
}

TEST_F(DesktopServerTest, ATapOpensTheConversation) {
  await(service->showMessage(QStringLiteral("Olá"), QStringLiteral("saved_messages"), QStringLiteral("Notas")));
  // The click below addresses a notification by its position on the screen, so one must be
  // displayed first, not just waiting.
  ASSERT_TRUE(waitUntil([&] { return dunstCount(QStringLiteral("displayedLength")) == 1; }));

  // What dunst does when the user clicks the notification at the top.
  QDBusMessage click = QDBusMessage::createMethodCall(kService, kPath, kDunstInterface,
                                                      QStringLiteral("NotificationAction"));
  click << 0u;
  ASSERT_EQ(QDBusConnection::sessionBus().call(click).type(), QDBusMessage::ReplyMessage);
  // The reply only tells that dunst took the command. The tap itself comes back as a signal, which
  // needs the event loop to run.
  ASSERT_TRUE(waitUntil([&] { return service->pendingConversation().value().has_value(); }));
  EXPECT_EQ(service->pendingConversation().value(), QStringLiteral("saved_messages"));
}

}  // namespace
}  // namespace brindamel::testing
