// The app notices on the desktop's own facility, against a recording notification server on a
// private bus: their texts and payloads on the wire, and which ones are taken back.
#include "../notifications/private_bus.h"
#include "../notifications/recording_notification_server.h"
#include "../notifications/notification_test_support.h"
#include "await_task.h"
#include "platform/linux/dbus_notification_facility.h"
#include "services/background_service.h"
#include "services/notification_service.h"
#include "services/update_service.h"

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

TEST(NoticesOverDBusTest, LockAndUpdateNoticesAndWhatRemovesThem) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
  RecordingNotificationServer server(bus.connect(QStringLiteral("server")),
                                     {QStringLiteral("actions"), QStringLiteral("body")});
  ASSERT_TRUE(server.start());
  NotificationService service(std::make_unique<DBusNotificationFacility>(bus.connect(QStringLiteral("client"))));
  ASSERT_TRUE(await(service.init()));

  await(service.showNotice(QStringLiteral("Digite o PIN para voltar a receber mensagens."),
                           NotificationService::kLockedNoticeId, QStringLiteral("Brindamel bloqueado")));
  await(service.showNotice(QStringLiteral("Você está na 1.13.1. Toque para ver as novidades e atualizar."),
                           NotificationService::kUpdateNoticeId, QStringLiteral("Atualize o Brindamel: versão 2.0.0"),
                           QStringLiteral("update")));
  ASSERT_EQ(server.notifies.size(), 2);
  EXPECT_EQ(server.notifies[0].summary, QStringLiteral("Brindamel bloqueado"));
  EXPECT_EQ(server.notifies[0].body, QStringLiteral("Digite o PIN para voltar a receber mensagens."));
  EXPECT_EQ(server.notifies[1].summary, QStringLiteral("Atualize o Brindamel: versão 2.0.0"));
  EXPECT_EQ(server.notifies[1].body,
            QStringLiteral("Você está na 1.13.1. Toque para ver as novidades e atualizar."));
  const uint lockId = server.notifies[0].id;
  const uint updateId = server.notifies[1].id;

  // The update notice's payload reaches the home screen; the lock notice's opens nothing.
  server.tap(lockId);
  await(service.requestPermission());
  EXPECT_FALSE(service.pendingConversation().value().has_value());
  server.tap(updateId);
  ASSERT_TRUE(waitUntil([&] { return service.pendingConversation().value().has_value(); }));
  EXPECT_EQ(service.pendingConversation().value(), QStringLiteral("update"));

  await(service.showNotice(QStringLiteral("b"), NotificationService::kLockedNoticeId, QStringLiteral("t")));
  const uint lockAgain = server.notifies.last().id;
  await(service.cancelNotice());
  await(service.clearAll());
  EXPECT_TRUE(server.closes.contains(lockAgain));
  EXPECT_FALSE(server.closes.contains(updateId));
}

}  // namespace
}  // namespace brindamel::testing
