// The home screen of an account that runs in this process, against a real relay and a
// brindamel-peer program as the other side: the two add each other by link, the peer writes,
// the row shows it, and the desktop notification (on a recording server on a private bus)
// opens the conversation when its default action is invoked.
#include "../notifications/private_bus.h"
#include "../notifications/recording_notification_server.h"
#include "../peer/peer_harness.h"
#include "../storage/fake_stores.h"
#include "await_task.h"
#include "ui_test_support.h"

#include "app_shell.h"
#include "database/app_database.h"
#include "models/time_point.h"
#include "platform/linux/dbus_notification_facility.h"
#include "screens/Home/home_controller.h"
#include "screens/Home/home_source.h"
#include "screens/Home/home_state.h"
#include "services/accounts/account_manager.h"
#include "services/accounts/profile_scope.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/key_vault/key_vault_service.h"
#include "services/key_vault/local_file_store.h"
#include "services/notification_service.h"
#include "services/update_service.h"
#include "utils/storage_dir.h"
#include "widgets/live_routes.h"
#include "../support/pool_threads.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace brindamel::testing {
namespace {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  QDeadlineTimer deadline(timeout);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(10);
  }
  return true;
}

QString plain(QString text) { return text.remove(QChar(0x2068)).remove(QChar(0x2069)); }

class HomeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
    // The process-wide notification service talks to the recording server from its set-up on.
    server = std::make_unique<RecordingNotificationServer>(bus.connect(QStringLiteral("server")),
                                                           QStringList{QStringLiteral("actions"), QStringLiteral("body")});
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(NotificationService::instance().installFacility(
        std::make_unique<DBusNotificationFacility>(bus.connect(QStringLiteral("client")))));
    ASSERT_TRUE(await(NotificationService::instance().init()));

    setAppStorageDirectoryForTesting(dir.filePath(QStringLiteral("app")));
    ProfileScope::setCurrent(QStringLiteral("p0"));
    relay = std::make_unique<RelayRunner>(dir.filePath(QStringLiteral("relay")));
    ASSERT_TRUE(relay->start());
    BrindamelService::setDefaultRelayForTesting(relay->url());
    vault = std::make_unique<KeyVaultService>(KeyVaultService::Dependencies{
        std::make_unique<MemoryStore>(std::make_shared<MemoryStoreState>()), createLocalFileStore(),
        createAppRegistryStore(), [] { return nowMillis(); }});
    await(vault->open());
    await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
    BrindamelService::Dependencies deps;
    deps.vault = vault.get();
    auto created = std::make_unique<BrindamelService>(deps);
    service = created.get();
    ASSERT_TRUE(waitFor([&] { return service->isReady || service->needsSetup || service->loadError; }));
    ASSERT_TRUE(service->isReady);
    // Run by the account manager, as the application runs it: the home screen and the chat
    // both read the running account.
    AccountManager::instance().attach(std::move(created));
    emit AccountManager::instance().changed();
    source = std::make_unique<ServiceHomeSource>();

    peer = std::make_unique<PeerRunner>(dir.filePath(QStringLiteral("b")), relay->url());
    ASSERT_EQ(peer->start(), QStringLiteral("needs_setup"));
    ASSERT_TRUE(peer->command("create_account", Json{{"name", "Bruno"}}).value("ok", false));
  }

  void TearDown() override {
    if (peer) {
      EXPECT_TRUE(peer->stop());
    }
    peer.reset();
    source.reset();
    if (service) {
      std::unique_ptr<BrindamelService> detached = AccountManager::instance().detach(service);
      emit AccountManager::instance().changed();
      await(detached->shutdown());
      detached->dispose();
      service = nullptr;
    }
    await(AppDatabase::closeCurrent());
    vault.reset();
    // Asked to end, not killed: its leak check runs and its log is read.
    if (relay) {
      EXPECT_EQ(relay->finish(), "");
    }
    relay.reset();
    BrindamelService::setDefaultRelayForTesting(std::nullopt);
    setAppStorageDirectoryForTesting(QString());
  }

  // Both accounts add each other by link; `bKey` is the peer's account key.
  void linkPeer(QString& bKey) {
    const QString aKey = service->accountKey();
    bKey = QString::fromStdString(peer->command("whoami")["account"].get<std::string>());
    const Json bLink = peer->command("my_link");
    ASSERT_TRUE(bLink.value("ok", false)) << bLink.dump();
    const std::optional<ContactPreview> preview =
        service->contactCard().previewContact(QString::fromStdString(bLink["link"].get<std::string>()));
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(preview->accountId, bKey);
    service->contactCard().addContactFromPreview(*preview, QString());
    const std::optional<QString> aLink = service->contactCard().getMyContactLink();
    ASSERT_TRUE(aLink.has_value());
    const Json added = peer->command("add_contact", Json{{"link", aLink->toStdString()}});
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
    EXPECT_EQ(QString::fromStdString(added["account"].get<std::string>()), aKey);
  }

  QTemporaryDir dir;
  PrivateBus bus;
  std::unique_ptr<RecordingNotificationServer> server;
  std::unique_ptr<RelayRunner> relay;
  std::unique_ptr<KeyVaultService> vault;
  BrindamelService* service = nullptr;  // owned by the account manager
  std::unique_ptr<ServiceHomeSource> source;
  std::unique_ptr<PeerRunner> peer;
};

// The home screen inside the root navigator, as the application has it, in a window that is
// shown but never activated.
struct HomeWindow {
  HomeWindow(QObject* source, int width) {
    HomeController::skipStartupUpdateCheckForTesting(true);
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.setColor(QColor::fromRgba(0xFF151515));
    window.resize(width, 720);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, 3000));
    QQmlComponent component(&engine);
    component.setData(R"(
      import QtQuick
      import QtQuick.Controls
      import QtQuick.Controls.Material
      import Brindamel.Screens.Home
      StackView {
        id: navigator
        property var account
        Material.theme: Material.Dark
        initialItem: HomeScreen { source: navigator.account; navigator: navigator }
      })", QUrl(QStringLiteral("qrc:/home_end_to_end.qml")));
    root = qobject_cast<QQuickItem*>(component.beginCreate(engine.rootContext()));
    EXPECT_NE(root, nullptr) << component.errorString().toStdString();
    root->setProperty("account", QVariant::fromValue(source));
    root->setParentItem(window.contentItem());
    root->setParent(window.contentItem());
    component.completeCreate();
    root->setSize(window.size());
    AppNavigatorKey::instance().setNavigator(root);
    home = root->findChild<QQuickItem*>(QStringLiteral("homeScreen"));
    state = home ? home->property("state").value<HomeState*>() : nullptr;
  }
  ~HomeWindow() { delete root; }

  QQuickItem* find(const QString& name) const {
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
      if (item->objectName() == name && item->isVisible()) return item;
      for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = walk(child)) return found;
      }
      return nullptr;
    };
    return walk(window.contentItem());
  }
  // The text of the visible item `name` inside the visible item `within`.
  QString textIn(const QString& within, const QString& name) const {
    QQuickItem* outer = find(within);
    if (!outer) return {};
    std::function<QString(QQuickItem*)> walk = [&](QQuickItem* item) -> QString {
      if (!item->isVisible()) return {};
      if (item->objectName() == name) return plain(item->property("text").toString());
      for (QQuickItem* child : item->childItems()) {
        const QString found = walk(child);
        if (!found.isNull()) return found;
      }
      return {};
    };
    return walk(outer);
  }
  // Whether a visible text inside the visible item `within` reads `text`.
  bool showsIn(const QString& within, const QString& text) const {
    QQuickItem* outer = find(within);
    std::function<bool(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (!item->isVisible()) return false;
      if (item->inherits("QQuickText") && plain(item->property("text").toString()) == text) return true;
      const QList<QQuickItem*> children = item->childItems();
      return std::any_of(children.begin(), children.end(), walk);
    };
    return outer && walk(outer);
  }
  void shot(const QString& name) {
    QTest::qWait(350);
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) return;
    QDir().mkpath(QStringLiteral(HOME_SHOTS_DIR));
    window.grabWindow().save(QDir(QStringLiteral(HOME_SHOTS_DIR)).filePath(name + QStringLiteral(".png")));
  }

  QQmlEngine engine;
  QQuickWindow window;
  QQuickItem* root = nullptr;
  QQuickItem* home = nullptr;
  HomeState* state = nullptr;
};

TEST_F(HomeEndToEnd, AMessageFromALinkedPeerShowsInItsRowItsToastOpensItAndItIsReadOnlyInFront) {
  const QString aKey = service->accountKey();
  QString bKey;
  ASSERT_NO_FATAL_FAILURE(linkPeer(bKey));

  // Narrow, the toast's conversation is pushed over the home screen; wide, the stage shows it.
  struct Case {
    int width;
    const char* text;
    const char* shot;
  };
  for (const Case& c : {Case{800, "Olá", "end_to_end_narrow"}, Case{1000, "Tudo bem?", "end_to_end_wide"}}) {
    SCOPED_TRACE(c.width);
    HomeWindow w(source.get(), c.width);
    ASSERT_NE(w.state, nullptr);
    // Inactive, the application shows the desktop's toast instead of an in-app notice.
    ASSERT_TRUE(waitFor([] { return NotificationService::instance().lifecycleState() != AppLifecycleState::resumed; }))
        << "the window became active";
    const qsizetype notifiesBefore = server->notifies.size();

    ASSERT_TRUE(peer->command("send", Json{{"conv", aKey.toStdString()}, {"text", c.text}}).value("ok", false));
    const QString row = QStringLiteral("conversationRow-") + bKey;
    ASSERT_TRUE(waitFor([&] { return w.textIn(row, QStringLiteral("conversationPreview")) == QString::fromUtf8(c.text); }))
        << "preview: " << w.textIn(row, QStringLiteral("conversationPreview")).toStdString();
    EXPECT_EQ(w.textIn(row, QStringLiteral("conversationName")), QStringLiteral("Bruno"));
    QQuickItem* pill = w.find(QStringLiteral("unreadPill-") + bKey);
    ASSERT_NE(pill, nullptr);
    ASSERT_EQ(pill->childItems().size(), 1);
    EXPECT_EQ(pill->childItems().first()->property("text").toString(), QStringLiteral("1"));
    const std::optional<Conversation> conversation = service->addressBook().getConversation(bKey);
    ASSERT_TRUE(conversation.has_value());
    ASSERT_FALSE(conversation->messages.empty());
    EXPECT_EQ(w.textIn(row, QStringLiteral("conversationTime")),
              toQDateTime(conversation->messages.back().timestamp).toLocalTime().toString(QStringLiteral("HH:mm")));
    w.shot(c.shot + QStringLiteral("_row"));

    ASSERT_TRUE(waitFor([&] { return server->notifies.size() > notifiesBefore; }));
    const auto toast = server->notifies.last();
    EXPECT_EQ(toast.summary, QStringLiteral("Bruno"));
    // By default a toast names the sender and hides the text.
    EXPECT_EQ(toast.body, QStringLiteral("Nova mensagem"));
    EXPECT_TRUE(toast.actions.contains(QStringLiteral("default")));

    server->tap(toast.id);
    ASSERT_TRUE(waitFor([&] { return w.find(QStringLiteral("chatScreen")) != nullptr; }));
    EXPECT_EQ(w.state->tabIndex(), 0);
    EXPECT_EQ(plain(w.find(QStringLiteral("chatScreen"))->property("conversationKey").toString()), bKey);
    if (c.width < 840) {
      EXPECT_EQ(w.root->property("depth").toInt(), 2);
    } else {
      EXPECT_EQ(w.root->property("depth").toInt(), 1);
      EXPECT_EQ(w.state->selectedConversationId(), bKey);
    }
    // The conversation itself, with the peer's message, once the page has settled.
    EXPECT_TRUE(waitFor([&] { return !w.root->property("busy").toBool(); }));
    EXPECT_TRUE(waitFor([&] { return w.showsIn(QStringLiteral("chatScreen"), QString::fromUtf8(c.text)); }));
    w.shot(c.shot + QStringLiteral("_opened"));
    // Read in the window once it is in front again; the next case starts from no unread message.
    source->markRead(bKey);
  }

  // The chat open in the stage while the window is behind another: the message stays unread
  // and its toast shows; once the window is in front again, it is read.
  HomeWindow w(source.get(), 1000);
  ASSERT_NE(w.state, nullptr);
  w.state->setSelectedConversationId(bKey);
  ASSERT_TRUE(waitFor([&] { return w.find(QStringLiteral("chatScreen")) != nullptr; }));
  // Shown but never activated: behind another window, as far as the desktop tells.
  ASSERT_TRUE(waitFor([] { return NotificationService::instance().lifecycleState() != AppLifecycleState::resumed; }))
      << "the window became active";
  const qsizetype notifiesBefore = server->notifies.size();

  ASSERT_TRUE(peer->command("send", Json{{"conv", aKey.toStdString()}, {"text", "Está aí?"}}).value("ok", false));
  const auto lastStatus = [&] {
    const std::optional<Conversation> conversation = service->addressBook().getConversation(bKey);
    return conversation && !conversation->messages.empty() ? std::optional(conversation->messages.back().status)
                                                           : std::nullopt;
  };
  ASSERT_TRUE(waitFor([&] { return server->notifies.size() > notifiesBefore; })) << "no toast for the open chat";
  EXPECT_EQ(server->notifies.last().summary, QStringLiteral("Bruno"));
  ASSERT_TRUE(lastStatus().has_value());
  EXPECT_NE(*lastStatus(), MessageStatus::read);
  w.shot(QStringLiteral("end_to_end_background_unread"));

  // In front again: the open chat's message is read. (A resume also asks for updates: here of an
  // address on this machine where nothing answers.)
  UpdateService::instance().setManifestUrlForTesting(QStringLiteral("http://127.0.0.1:9/manifest.json"));
  NotificationService::instance().setLifecycleState(AppLifecycleState::resumed);
  EXPECT_TRUE(waitFor([&] { return lastStatus() == MessageStatus::read; }));
  NotificationService::instance().setLifecycleState(AppLifecycleState::inactive);
  EXPECT_TRUE(waitFor([] { return !UpdateService::instance().checking(); }));
}

}  // namespace
}  // namespace brindamel::testing

int main(int argc, char** argv) {
  // The X display's GL driver keeps some allocations for the process; held loaded, the leak
  // checker can name it (see lsan.supp) instead of reporting an unknown module.
  for (const char* driver : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(driver, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
  QStandardPaths::setTestModeEnabled(true);
  QGuiApplication::setOrganizationName(QStringLiteral("brindamel-tests"));
  QGuiApplication::setApplicationName(QStringLiteral("home-e2e"));
  QGuiApplication app(argc, argv);
  brindamel::applyControlsTheme();
  // Only the test's own bus: nothing reaches the desktop session's keyring or notifications.
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Nothing of this test may leave 127.0.0.1: no beacons, probes or STUN queries.
  brindamel::BrindamelServiceProtocol::setDirectTransportForTesting(std::nullopt);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ::brindamel::testing::endPoolThreads();
  return result;
}
