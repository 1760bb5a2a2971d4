// The root view as the entry routine shows it, over the process-wide account manager and vault in
// a temporary folder and a relay process: the set-up gate shows the welcome steps until the
// account is set up and the home screen from then on, and a change of account leaves nothing of
// the previous account's pages, neither on the root navigator nor in the wide layout's stage.
#include "../peer/peer_harness.h"
#include "../widgets/widgets_test_support.h"
#include "await_task.h"

#include "app_shell.h"
#include "database/app_database.h"
#include "platform/platform_plugins.h"
#include "services/accounts/account_manager.h"
#include "services/accounts/profile_scope.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "utils/storage_dir.h"
#include "widgets/avatar_helper.h"
#include "widgets/snack_bars.h"
#include "../support/pool_threads.h"

#include <QGuiApplication>
#include <QHash>
#include <QLoggingCategory>
#include <QQmlContext>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <dlfcn.h>

namespace brindamel::testing {
namespace {

// The system's protected store, kept in memory for the life of the process.
class MemoryProtectedStorage final : public ProtectedStorage {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override {
    const auto found = _values.constFind(key);
    if (found == _values.cend()) co_return std::nullopt;
    co_return *found;
  }
  QCoro::Task<void> write(QString key, QString value) override {
    _values.insert(key, value);
    co_return;
  }
  QCoro::Task<void> remove(QString key) override {
    _values.remove(key);
    co_return;
  }

 private:
  QHash<QString, QString> _values;
};

constexpr int kPatienceMs = 60000;

// The first item of that name in the window's visual tree: a view that a change of account
// discarded has left it, even before it is deleted.
QQuickItem* shown(QQuickItem* at, const QString& name, const char* type = nullptr) {
  if (at->objectName() == name && (!type || at->inherits(type))) return at;
  for (QQuickItem* child : at->childItems()) {
    if (QQuickItem* found = shown(child, name, type)) return found;
  }
  return nullptr;
}

QQuickItem* shown(Window& w, const QString& name) { return shown(w.window.contentItem(), name); }

// The set-up gate's loader of that name ("app" names other items too).
QQuickItem* gateLoader(Window& w, const QString& name) { return shown(w.window.contentItem(), name, "QQuickLoader"); }

// The loader of the set-up gate named `name` ("boas-vindas" or "app") shows its view alone,
// the cross-fade over.
bool gateShows(Window& w, const QString& name) {
  const QString other = name == QStringLiteral("app") ? QStringLiteral("boas-vindas") : QStringLiteral("app");
  QQuickItem* showing = gateLoader(w, name);
  QQuickItem* hidden = gateLoader(w, other);
  return showing && hidden && showing->property("item").value<QObject*>() != nullptr && showing->opacity() == 1.0 &&
         hidden->property("item").value<QObject*>() == nullptr;
}

int navigatorDepth(Window& w) {
  QQuickItem* navigator = shown(w, QStringLiteral("rootNavigator"));
  return navigator ? navigator->property("depth").toInt() : -1;
}

// Every chat screen under the window, the stage's and the pushed ones.
QList<QQuickItem*> chatScreens(QQuickItem* at) {
  QList<QQuickItem*> found;
  if (at->objectName() == QStringLiteral("chatScreen")) found.append(at);
  for (QQuickItem* child : at->childItems()) found += chatScreens(child);
  return found;
}

void setUpAccount(const QString& name) {
  BrindamelService* service = AccountManager::instance().running();
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(waitFor([&] { return AccountManager::instance().running() && AccountManager::instance().running()->needsSetup; },
                      kPatienceMs));
  await(AccountManager::instance().running()->contactCard().setupNewAccount(std::nullopt, name));
  ASSERT_TRUE(waitFor([] { return AccountManager::instance().running()->isReady; }, kPatienceMs));
}

class RootViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    relay = std::make_unique<RelayRunner>(dir.filePath(QStringLiteral("relay")));
    ASSERT_TRUE(relay->start());
    BrindamelService::setDefaultRelayForTesting(relay->url());
  }
  void TearDown() override {
    await(AccountManager::instance().closeSession());
    await(AppDatabase::closeCurrent());
    // The relay ends as its operators end it, cleanly and with nothing in its log.
    if (relay) {
      EXPECT_EQ(relay->finish(), std::string());
    }
    relay.reset();
    BrindamelService::setDefaultRelayForTesting(std::nullopt);
  }

  // The whole application in the window, without desktop notifications.
  static void start(Window& w) {
    w.engine.addImageProvider(QString::fromLatin1(AvatarHelper::kProviderId), new AvatarImageProvider);
    StartupSteps steps;
    steps.initNotifications = [] {};
    startApplication(w.engine, w.window, steps);
  }

  QTemporaryDir dir;
  std::unique_ptr<RelayRunner> relay;
};

TEST_F(RootViewTest, TheGateFollowsSetUpAndASwitchLeavesNoPageOfTheOtherAccount) {
  Window w(QSize(1280, 720));
  start(w);
  AccountManager& accounts = AccountManager::instance();

  // No account on the device: the welcome steps, no home screen.
  ASSERT_TRUE(waitFor([&] { return gateShows(w, QStringLiteral("boas-vindas")); }, kPatienceMs));
  EXPECT_EQ(shown(w, QStringLiteral("homeScreen")), nullptr);
  EXPECT_EQ(navigatorDepth(w), 1);
  w.grab(QStringLiteral("root-welcome"));

  // The account set up: the home screen, in its wide layout at this width.
  ASSERT_NO_FATAL_FAILURE(setUpAccount(QStringLiteral("Ana")));
  ASSERT_TRUE(waitFor([&] { return gateShows(w, QStringLiteral("app")); }, kPatienceMs));
  QPointer<QQuickItem> homeA = w.waitForObject<QQuickItem>(QStringLiteral("homeScreen"), kPatienceMs);
  ASSERT_NE(homeA, nullptr);
  ASSERT_NE(w.waitForObject(QStringLiteral("homeWideLayout"), kPatienceMs), nullptr);

  // Account A's pages: the saved messages on the stage, the settings page pushed over the home
  // screen, and the same chat pushed over that.
  QMetaObject::invokeMethod(homeA, "selectConversationInStage", Q_ARG(QVariant, QStringLiteral("saved_messages")),
                            Q_ARG(QVariant, true), Q_ARG(QVariant, QString()), Q_ARG(QVariant, QString()),
                            Q_ARG(QVariant, QString()));
  ASSERT_TRUE(waitFor([&] { return chatScreens(w.window.contentItem()).size() == 1; }, kPatienceMs));
  QPointer<QQuickItem> stageChat = chatScreens(w.window.contentItem()).first();
  EXPECT_EQ(stageChat->property("conversationKey").toString(), QStringLiteral("saved_messages"));
  ASSERT_TRUE(w.tap(QStringLiteral("myAvatarButton")));
  QPointer<QQuickItem> settings = w.waitForObject<QQuickItem>(QStringLiteral("settingsScreen"), kPatienceMs);
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(waitFor([&] { return navigatorDepth(w) == 2; }, kPatienceMs));
  QMetaObject::invokeMethod(homeA, "openChat", Q_ARG(QVariant, QStringLiteral("saved_messages")));
  ASSERT_TRUE(waitFor([&] { return chatScreens(w.window.contentItem()).size() == 2 && navigatorDepth(w) == 3; },
                      kPatienceMs));
  QList<QPointer<QQuickItem>> pagesOfA{homeA, stageChat, settings};
  for (QQuickItem* chat : chatScreens(w.window.contentItem())) pagesOfA.append(chat);
  QPointer<QObject> navigatorOfA = shown(w, QStringLiteral("rootNavigator"));
  w.grab(QStringLiteral("root-home-a-pages"));

  // A new account: every page of A goes, and the new profile's welcome steps come.
  await(accounts.addAccount());
  ASSERT_TRUE(waitFor(
      [&] {
        return std::all_of(pagesOfA.begin(), pagesOfA.end(), [](const QPointer<QQuickItem>& p) { return p.isNull(); }) &&
               navigatorOfA.isNull();
      },
      kPatienceMs));
  ASSERT_TRUE(waitFor([&] { return gateShows(w, QStringLiteral("boas-vindas")); }, kPatienceMs));
  EXPECT_TRUE(chatScreens(w.window.contentItem()).isEmpty());
  EXPECT_EQ(shown(w, QStringLiteral("settingsScreen")), nullptr);
  EXPECT_EQ(shown(w, QStringLiteral("homeScreen")), nullptr);
  EXPECT_EQ(navigatorDepth(w), 1);
  w.grab(QStringLiteral("root-welcome-second-account"));

  QPointer<QQuickItem> welcomeOfB = gateLoader(w, QStringLiteral("boas-vindas"))->property("item").value<QQuickItem*>();
  ASSERT_NE(welcomeOfB, nullptr);
  QString idOfA;
  QString idOfB = ProfileScope::current();
  for (const ProfileEntry& entry : accounts.profiles()) {
    if (entry.id != idOfB) idOfA = entry.id;
  }
  ASSERT_FALSE(idOfA.isEmpty());

  // Back to A, set up already, from B's welcome steps: the new view never shows the welcome
  // steps (not even fading out), and comes to A's home built afresh: nothing selected, nothing
  // pushed.
  await(accounts.switchTo(idOfA));
  EXPECT_EQ(gateLoader(w, QStringLiteral("boas-vindas"))->property("item").value<QObject*>(), nullptr)
      << "the new view started on the previous account's set-up flag";
  ASSERT_TRUE(waitFor([&] { return welcomeOfB.isNull(); }, kPatienceMs));
  ASSERT_TRUE(waitFor([&] { return accounts.running() && accounts.running()->isReady; }, kPatienceMs));
  ASSERT_TRUE(waitFor([&] { return gateShows(w, QStringLiteral("app")) && shown(w, QStringLiteral("homeScreen")); },
                      kPatienceMs));
  QPointer<QQuickItem> homeAgain = shown(w, QStringLiteral("homeScreen"));
  EXPECT_TRUE(waitFor([&] { return shown(w, QStringLiteral("stage-conversationsPlaceholder")) != nullptr; }, kPatienceMs));
  EXPECT_TRUE(chatScreens(w.window.contentItem()).isEmpty());
  EXPECT_EQ(navigatorDepth(w), 1);
  w.grab(QStringLiteral("root-home-a-again"));

  // To B again and through its set-up: A's home goes, B's welcome steps, then B's home.
  await(accounts.switchTo(idOfB));
  ASSERT_TRUE(waitFor([&] { return homeAgain.isNull(); }, kPatienceMs));
  ASSERT_TRUE(waitFor([&] { return gateShows(w, QStringLiteral("boas-vindas")); }, kPatienceMs));
  ASSERT_NO_FATAL_FAILURE(setUpAccount(QStringLiteral("Bia")));
  ASSERT_TRUE(waitFor([&] { return gateShows(w, QStringLiteral("app")); }, kPatienceMs));
  EXPECT_TRUE(waitFor([&] { return shown(w, QStringLiteral("homeScreen")) != nullptr; }, kPatienceMs));
  EXPECT_TRUE(chatScreens(w.window.contentItem()).isEmpty());
  EXPECT_EQ(navigatorDepth(w), 1);
  w.grab(QStringLiteral("root-home-b"));
}

// A page on the root navigator that a home layout opened outlives that layout: a resize across
// the narrow/wide threshold rebuilds the layout, and the page (with a dialog it has open) must keep
// working. Made in the layout's context, its context went with the layout, and closing its open
// dialog by a press outside read the lost context and crashed.
TEST_F(RootViewTest, APageOpenedFromALayoutOutlivesTheLayoutsRebuild) {
  Window w(QSize(1280, 720));
  start(w);
  ASSERT_TRUE(waitFor([&] { return gateShows(w, QStringLiteral("app")) || gateShows(w, QStringLiteral("boas-vindas")); },
                      kPatienceMs));
  if (gateShows(w, QStringLiteral("boas-vindas"))) {
    ASSERT_NO_FATAL_FAILURE(setUpAccount(QStringLiteral("Ana")));
  }
  ASSERT_TRUE(waitFor([&] { return gateShows(w, QStringLiteral("app")) && shown(w, QStringLiteral("homeWideLayout")); },
                      kPatienceMs));
  QPointer<QQuickItem> wideLayout = shown(w, QStringLiteral("homeWideLayout"));

  ASSERT_TRUE(w.tap(QStringLiteral("myAvatarButton")));
  QPointer<QQuickItem> settings = w.waitForObject<QQuickItem>(QStringLiteral("settingsScreen"), kPatienceMs);
  ASSERT_NE(settings, nullptr);
  // Taps land once a push has slid in.
  const auto settled = [&](int depth) {
    QQuickItem* navigator = shown(w, QStringLiteral("rootNavigator"));
    return navigator && navigator->property("depth").toInt() == depth && !navigator->property("busy").toBool();
  };
  ASSERT_TRUE(waitFor([&] { return settled(2); }, kPatienceMs));
  ASSERT_TRUE(w.tap(QStringLiteral("profileCard")));
  ASSERT_NE(w.waitForObject<QQuickItem>(QStringLiteral("identityScreen"), kPatienceMs), nullptr);
  ASSERT_TRUE(waitFor([&] { return settled(3); }, kPatienceMs));
  ASSERT_TRUE(waitFor([&] { return w.find<QQuickItem>(QStringLiteral("editName")) &&
                                   w.find<QQuickItem>(QStringLiteral("editName"))->isVisible(); },
                      kPatienceMs));
  ASSERT_TRUE(w.tap(QStringLiteral("editName")));
  QPointer<QObject> nameDialog = w.waitForObject(QStringLiteral("nameDialog"), kPatienceMs);
  ASSERT_NE(nameDialog, nullptr);
  ASSERT_TRUE(waitFor([&] { return nameDialog->property("opened").toBool(); }, kPatienceMs));

  // Narrow: the wide layout goes, the pages and the dialog stay.
  w.window.resize(640, 720);
  ASSERT_TRUE(waitFor([&] { return wideLayout.isNull() && shown(w, QStringLiteral("homeNarrowLayout")); }, kPatienceMs));
  ASSERT_FALSE(settings.isNull());
  ASSERT_NE(qmlContext(settings), nullptr);
  EXPECT_TRUE(qmlContext(settings)->isValid()) << "the settings page lost its context with the layout";
  ASSERT_FALSE(nameDialog.isNull());
  EXPECT_TRUE(qmlContext(nameDialog)->isValid());

  // A press outside the dialog closes it through its exit transition.
  QTest::mouseClick(&w.window, Qt::LeftButton, Qt::NoModifier, QPoint(4, 700));
  EXPECT_TRUE(waitFor([&] { return nameDialog.isNull() || !nameDialog->property("visible").toBool(); }, kPatienceMs));
  EXPECT_EQ(navigatorDepth(w), 3);
  w.window.resize(1280, 720);
  ASSERT_TRUE(waitFor([&] { return shown(w, QStringLiteral("homeWideLayout")) != nullptr; }, kPatienceMs));
}

// A dialog closed by its own button hands the keys back to the page under it: Escape and
// Alt+Left still go back a page each.
TEST_F(RootViewTest, KeysReachThePageAfterADialogCloses) {
  Window w(QSize(800, 720));
  start(w);
  ASSERT_TRUE(waitFor([&] { return gateShows(w, QStringLiteral("app")) || gateShows(w, QStringLiteral("boas-vindas")); },
                      kPatienceMs));
  if (gateShows(w, QStringLiteral("boas-vindas"))) {
    ASSERT_NO_FATAL_FAILURE(setUpAccount(QStringLiteral("Ana")));
  }
  ASSERT_TRUE(waitFor([&] { return gateShows(w, QStringLiteral("app")) && shown(w, QStringLiteral("homeScreen")); },
                      kPatienceMs));
  const auto settled = [&](int depth) {
    QQuickItem* navigator = shown(w, QStringLiteral("rootNavigator"));
    return navigator && navigator->property("depth").toInt() == depth && !navigator->property("busy").toBool();
  };
  ASSERT_TRUE(w.tap(QStringLiteral("myAvatarButton")));
  ASSERT_TRUE(waitFor([&] { return settled(2) && shown(w, QStringLiteral("settingsScreen")); }, kPatienceMs));
  ASSERT_TRUE(w.tap(QStringLiteral("profileCard")));
  ASSERT_TRUE(waitFor([&] { return settled(3) && shown(w, QStringLiteral("identityScreen")); }, kPatienceMs));
  ASSERT_TRUE(waitFor([&] { return w.find<QQuickItem>(QStringLiteral("editName")) &&
                                   w.find<QQuickItem>(QStringLiteral("editName"))->isVisible(); },
                      kPatienceMs));
  ASSERT_TRUE(w.tap(QStringLiteral("editName")));
  QPointer<QObject> nameDialog = w.waitForObject(QStringLiteral("nameDialog"), kPatienceMs);
  ASSERT_NE(nameDialog, nullptr);
  ASSERT_TRUE(waitFor([&] { return nameDialog->property("opened").toBool(); }, kPatienceMs));
  ASSERT_TRUE(w.tap(QStringLiteral("cancelName")));
  ASSERT_TRUE(waitFor([&] { return !nameDialog->property("visible").toBool(); }, kPatienceMs));

  QTest::keyClick(&w.window, Qt::Key_Escape);
  EXPECT_TRUE(waitFor([&] { return settled(2); }, kPatienceMs)) << "Escape did not reach the page";
  QTest::keyClick(&w.window, Qt::Key_Left, Qt::AltModifier);
  EXPECT_TRUE(waitFor([&] { return settled(1); }, kPatienceMs)) << "Alt+Left did not reach the page";
}

// This device removed by another one while it held its only account: the account that follows is
// a new, empty one, whose welcome steps come at once. The removal's notice shows over them as it
// happens, once: not again on the home screen of the account set up next.
TEST_F(RootViewTest, TheRemovalNoticeShowsOverTheWelcomeStepsAsItHappens) {
  Window w(QSize(1280, 720));
  start(w);
  AccountManager& accounts = AccountManager::instance();
  // Perhaps before the start-up's own session is there (the vault opens off the UI thread): that
  // session then replaces the one the wipe started.
  await(accounts.destroyEverything());
  ASSERT_TRUE(waitFor([&] { return gateShows(w, QStringLiteral("boas-vindas")); }, kPatienceMs));
  ASSERT_NO_FATAL_FAILURE(setUpAccount(QStringLiteral("Ana")));
  ASSERT_TRUE(waitFor([&] { return gateShows(w, QStringLiteral("app")) && shown(w, QStringLiteral("homeScreen")); },
                      kPatienceMs));
  SnackBars::instance().hideCurrent();

  const QString notice = QStringLiteral("Este aparelho foi removido da conta por outro aparelho. Uma conta nova foi criada.");
  // Each notice with what the window showed as it came: judged at the end, whenever it came.
  struct Shown {
    QString text;
    bool beforeNextAccount;
  };
  bool nextAccount = false;
  std::vector<Shown> shownNotices;
  const QMetaObject::Connection watch = QObject::connect(&SnackBars::instance(), &SnackBars::currentChanged, [&] {
    if (!SnackBars::instance().visible()) return;
    shownNotices.push_back({SnackBars::instance().text(), !nextAccount});
  });
  const auto noticeShown = [&] {
    return std::any_of(shownNotices.begin(), shownNotices.end(), [&](const Shown& s) { return s.text == notice; });
  };
  RemoveAccountOptions revoked;
  revoked.revokedRemotely = true;
  await(accounts.removeActiveAccount(revoked));
  ASSERT_TRUE(waitFor([&] { return gateShows(w, QStringLiteral("boas-vindas")); }, kPatienceMs));
  ASSERT_TRUE(waitFor(noticeShown, kPatienceMs)) << "no word at the removal";
  w.grab(QStringLiteral("root-welcome-after-removal"));

  nextAccount = true;
  ASSERT_NO_FATAL_FAILURE(setUpAccount(QStringLiteral("Bia")));
  ASSERT_TRUE(waitFor([&] { return gateShows(w, QStringLiteral("app")) && shown(w, QStringLiteral("homeScreen")); },
                      kPatienceMs));
  const auto times = std::count_if(shownNotices.begin(), shownNotices.end(), [&](const Shown& s) { return s.text == notice; });
  EXPECT_EQ(times, 1);
  for (const Shown& s : shownNotices) {
    if (s.text != notice) continue;
    EXPECT_TRUE(s.beforeNextAccount) << "the notice waited for the next account";
  }
  QObject::disconnect(watch);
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
  QGuiApplication::setApplicationName(QStringLiteral("root-view"));
  QGuiApplication app(argc, argv);
  brindamel::applyControlsTheme();
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  brindamel::BrindamelServiceProtocol::setDirectTransportForTesting(std::nullopt);
  // Everything the process-wide vault and account manager keep goes into a folder of this run.
  QTemporaryDir storage;
  brindamel::setAppStorageDirectoryForTesting(storage.filePath(QStringLiteral("app")));
  brindamel::ProfileScope::setCurrent(QStringLiteral("p0"));
  static brindamel::testing::MemoryProtectedStorage protectedStorage;
  brindamel::PlatformPlugins::current().protectedStorage = &protectedStorage;
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ::brindamel::testing::endPoolThreads();
  brindamel::setAppStorageDirectoryForTesting(QString());
  return result;
}
