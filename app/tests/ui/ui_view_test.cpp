// The shell's views on a real engine and window: the live routes on a StackView, the entry
// routine's fatal screens and its one notification set-up, the update dialog's single showing.
// Under xvfb-run the screenshot tests also save what they drew (ui-shots/ in the build folder)
// and check it by geometry, texts and pixels.
#include "../notifications/notification_test_support.h"
#include "await_task.h"
#include "ui_test_support.h"

#include "app_shell.h"
#include "services/app_preferences.h"
#include "services/notification_service.h"
#include "services/update_service.h"
#include "widgets/live_routes.h"
#include "widgets/snack_bars.h"
#include "widgets/update_dialogs.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>

#include <gtest/gtest.h>

#include <memory>

namespace brindamel {
namespace {

using testing::RecordingFacility;
using testing::TestHttpServer;
using testing::await;
using testing::waitUntil;

// Waits on the event loop, also deleting what was handed to deleteLater() meanwhile (the tests
// run outside QGuiApplication::exec()).
template <typename Predicate>
bool settle(Predicate done, int timeoutMs) {
  return waitUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return done();
  }, timeoutMs);
}

bool onScreen() { return QGuiApplication::platformName() == QStringLiteral("xcb"); }

QString shotPath(const QString& name) {
  const QString folder = QStringLiteral(UI_SHOTS_DIR);
  QDir().mkpath(folder);
  return QDir(folder).filePath(name + QStringLiteral(".png"));
}

// An engine and a shown window like the host's.
struct Shell {
  Shell() {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.setColor(QColor::fromRgba(0xFF151515));
    window.resize(1280, 720);
    window.show();
    waitUntil([&] { return window.isExposed(); }, 3000);
  }
  template <typename T = QQuickItem>
  T* find(const char* name) const {
    return window.contentItem()->findChild<T*>(QString::fromLatin1(name));
  }
  QImage grab(const QString& name) {
    waitUntil([] { return false; }, 150);
    QImage image = window.grabWindow();
    if (onScreen()) image.save(shotPath(name));
    return image;
  }
  QQmlEngine engine;
  QQuickWindow window;
};

QObject* createQml(QQmlEngine& engine, const QByteArray& source, QQuickItem* parent) {
  QQmlComponent component(&engine);
  component.setData(source, QUrl(QStringLiteral("qrc:/test.qml")));
  QObject* object = component.createWithInitialProperties({{QStringLiteral("parent"), QVariant::fromValue(parent)}});
  EXPECT_NE(object, nullptr) << component.errorString().toStdString();
  if (object) object->setParent(parent);
  return object;
}

TEST(LiveRoutesTest, OneLivePagePerKeyOnARealStackView) {
  Shell shell;
  QObject* root = createQml(shell.engine, R"(
    import QtQuick
    import QtQuick.Controls
    Item {
      anchors.fill: parent
      property alias view: view
      property Component call: Page { objectName: "call" }
      property Component other: Page { objectName: "other" }
      StackView { id: view; anchors.fill: parent; initialItem: Page { objectName: "home" } }
    })", shell.window.contentItem());
  auto* view = root->property("view").value<QQuickItem*>();
  auto* call = root->property("call").value<QQmlComponent*>();
  auto* other = root->property("other").value<QQmlComponent*>();
  LiveRoutes& routes = LiveRoutes::instance();

  bool closed = false;
  auto opening = routes.openOrFocus(view, QStringLiteral("chamada"), call);
  QCoro::connect(std::move(opening), &shell.window, [&] { closed = true; });
  EXPECT_EQ(view->property("depth").toInt(), 2);
  EXPECT_TRUE(routes.isOpenUnder(QStringLiteral("chamada")));
  EXPECT_FALSE(routes.isOpen());

  // Asked again while on top: nothing pushed. Under another page: that page goes.
  await(routes.openOrFocus(view, QStringLiteral("chamada"), call));
  EXPECT_EQ(view->property("depth").toInt(), 2);
  QMetaObject::invokeMethod(root, "forceLayout", Qt::DirectConnection);
  QJSValue self = shell.engine.toScriptValue(view);
  self.property(QStringLiteral("push")).callWithInstance(self, {shell.engine.toScriptValue(other)});
  EXPECT_EQ(view->property("depth").toInt(), 3);
  await(routes.openOrFocus(view, QStringLiteral("chamada"), call));
  EXPECT_EQ(view->property("depth").toInt(), 2);
  EXPECT_FALSE(closed);

  // Closing the page ends the wait and forgets the route; the next ask opens a new page.
  self.property(QStringLiteral("pop")).callWithInstance(self, {});
  EXPECT_TRUE(settle([&] { return closed; }, 3000));
  EXPECT_FALSE(routes.isOpenUnder(QStringLiteral("chamada")));
  bool closedAgain = false;
  QCoro::connect(routes.openOrFocus(view, QStringLiteral("sala"), call), &shell.window, [&] { closedAgain = true; });
  EXPECT_TRUE(routes.isOpen());
  EXPECT_EQ(view->property("depth").toInt(), 2);
  delete root;  // the navigator goes (an account switch): so does the route
  EXPECT_TRUE(settle([&] { return closedAgain; }, 3000));
  EXPECT_FALSE(routes.isOpen());
}

// The shared objects QML reaches by name are the ones C++ reaches: a page the call router opens
// and a page QML opens are kept in one list of routes, and the navigator QML sets is the one C++
// opens the camera on.
TEST(SharedObjectsTest, QmlReachesTheSameObjectsAsCpp) {
  const struct {
    const char* name;
    QObject* expected;
  } cases[] = {
      {"LiveRoutes", &LiveRoutes::instance()},
      {"AppNavigatorKey", &AppNavigatorKey::instance()},
      {"UpdateDialogs", &UpdateDialogs::instance()},
      {"SnackBars", &SnackBars::instance()},
  };
  for (const auto& c : cases) {
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData(QByteArray("import QtQuick\nimport Brindamel.Widgets\nQtObject { property QtObject it: ") +
                          c.name + "}",
                      QUrl(QStringLiteral("qrc:/shared.qml")));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_NE(object, nullptr) << component.errorString().toStdString();
    EXPECT_EQ(object->property("it").value<QObject*>(), c.expected) << c.name;
  }
}

// A call page QML opened is the one the incoming-call router finds, and its closing is seen.
TEST(LiveRoutesTest, APageQmlOpensIsTheOneCppFinds) {
  Shell shell;
  QObject* root = createQml(shell.engine, R"(
    import QtQuick
    import QtQuick.Controls
    import Brindamel.Widgets
    Item {
      anchors.fill: parent
      property alias view: view
      property Component call: Page { objectName: "call" }
      StackView { id: view; anchors.fill: parent; initialItem: Page {} }
      function open() { LiveRoutes.open(view, "chamada", call) }
    })", shell.window.contentItem());
  auto* view = root->property("view").value<QQuickItem*>();
  QMetaObject::invokeMethod(root, "open");
  EXPECT_EQ(view->property("depth").toInt(), 2);
  EXPECT_NE(LiveRoutes::instance().pageUnder(QStringLiteral("chamada")), nullptr);
  QJSValue self = shell.engine.toScriptValue(view);
  self.property(QStringLiteral("pop")).callWithInstance(self, {});
  EXPECT_TRUE(settle([&] { return !LiveRoutes::instance().isOpenUnder(QStringLiteral("chamada")); }, 3000));
  delete root;
}

// Steps of a start that never reaches the account.
StartupSteps failingStart(std::function<QCoro::Task<VaultState>()> vault, std::optional<QString> errorText,
                          int* sessions) {
  StartupSteps steps;
  steps.bridgeAvailable = [] { return true; };
  steps.openVault = std::move(vault);
  steps.initStorage = []() -> QCoro::Task<void> { co_return; };
  steps.vaultErrorText = [errorText] { return errorText; };
  steps.startSession = [sessions] { ++*sessions; };
  steps.initNotifications = [] {};
  return steps;
}

TEST(EntryRoutineTest, FatalScreens) {
  struct Case {
    const char* name;
    bool bridge;
    std::function<QCoro::Task<VaultState>()> vault;
    std::optional<QString> vaultError;
    QString title;
    QString detail;
  };
  const auto unavailable = []() -> QCoro::Task<VaultState> { co_return VaultState::keystoreUnavailable; };
  const auto throwing = []() -> QCoro::Task<VaultState> {
    throw std::runtime_error("banco ilegível");
    co_return VaultState::empty;
  };
  const Case cases[] = {
      {"no library", false, unavailable, std::nullopt, QStringLiteral("Módulo de criptografia indisponível"),
       QStringLiteral("sem biblioteca")},
      {"keystore without text", true, unavailable, std::nullopt, QStringLiteral("Chaveiro do sistema inacessível"),
       QString()},
      {"keystore with text", true, unavailable, QStringLiteral("chaveiro trancado"),
       QStringLiteral("Chaveiro do sistema inacessível"), QStringLiteral("chaveiro trancado")},
      {"throwing vault", true, throwing, std::nullopt, QStringLiteral("Não foi possível abrir os dados do Brindamel"),
       QStringLiteral("banco ilegível")},
  };
  for (const Case& c : cases) {
    Shell shell;
    int sessions = 0;
    bool vaultOpened = false;
    StartupSteps steps = failingStart(
        [&vaultOpened, vault = c.vault] {
          vaultOpened = true;
          return vault();
        },
        c.vaultError, &sessions);
    steps.bridgeAvailable = [bridge = c.bridge] { return bridge; };
    steps.bridgeError = [] { return std::optional<QString>(QStringLiteral("sem biblioteca")); };
    startApplication(shell.engine, shell.window, steps);
    ASSERT_TRUE(waitUntil([&] { return shell.find("fatalTitle") != nullptr; }, 3000)) << c.name;
    EXPECT_EQ(shell.find("fatalTitle")->property("text").toString(), c.title) << c.name;
    QQuickItem* detail = shell.find("fatalDetail");
    EXPECT_EQ(detail->isVisible(), !c.detail.isEmpty()) << c.name;
    EXPECT_TRUE(detail->property("text").toString().contains(c.detail)) << c.name;
    EXPECT_EQ(sessions, 0) << c.name;
    EXPECT_EQ(vaultOpened, c.bridge) << c.name;
    if (QString::fromLatin1(c.name) == QStringLiteral("throwing vault")) {
      EXPECT_EQ(shell.find("fatalMessage")->property("text").toString(),
                QStringLiteral("Nenhum dado foi apagado. Feche e abra o Brindamel de novo."));
    }
    if (onScreen() && QString::fromLatin1(c.name) == QStringLiteral("keystore with text")) {
      const QImage shot = shell.grab(QStringLiteral("fatal_screen"));
      // Dark page, the red shield in the middle column, the texts centred.
      EXPECT_EQ(shot.pixel(5, 5), 0xFF151515u);
      QQuickItem* shield = shell.find("errorShield");
      const QPointF centre = shield->mapToScene(QPointF(shield->width() / 2, shield->height() / 2));
      EXPECT_EQ(shot.pixelColor(centre.toPoint() + QPoint(-12, 0)).rgba(), 0xFFFF5A5Fu);
      EXPECT_NEAR(centre.x(), 640, 2);
      QQuickItem* title = shell.find("fatalTitle");
      EXPECT_GT(title->mapToScene(QPointF(0, 0)).y(), shield->mapToScene(QPointF(0, shield->height())).y());
    }
  }
}

TEST(EntryRoutineTest, NotificationSetUpRunsOnceForTimerAndFrame) {
  Shell shell;
  auto owned = std::make_unique<RecordingFacility>();
  RecordingFacility* facility = owned.get();
  NotificationService notifications(std::move(owned));
  int sessions = 0;
  StartupSteps steps = failingStart([]() -> QCoro::Task<VaultState> { co_return VaultState::empty; }, std::nullopt,
                                    &sessions);
  steps.initNotifications = [&notifications] { QCoro::connect(notifications.init(), &notifications, [](bool) {}); };
  startApplication(shell.engine, shell.window, steps);
  ASSERT_TRUE(waitUntil([&] { return facility->initializeCount > 0; }, 3000));  // the first frame
  EXPECT_EQ(sessions, 1);
  waitUntil([] { return false; }, 2300);  // the 2 s timer asks again
  EXPECT_EQ(facility->initializeCount, 1);
}

TEST(UpdateDialogTest, AtMostOneAndOncePerVersionADay) {
  Shell shell;
  QObject* root = createQml(shell.engine, R"(
    import QtQuick
    import Brindamel.Widgets
    Rectangle {
      anchors.fill: parent
      color: "#151515"
      property alias banner: banner
      UpdateBanner { id: banner; width: parent.width }
    })", shell.window.contentItem());
  auto* context = qobject_cast<QQuickItem*>(root);
  UpdateDialogs& dialogs = UpdateDialogs::instance();
  UpdateService& updates = UpdateService::instance();
  TestHttpServer manifest, images;
  updates.setManifestUrlForTesting(manifest.url());
  QSettings().clear();
  EXPECT_FALSE(dialogs.show(context));  // nothing to offer yet
  EXPECT_FALSE(root->property("banner").value<QQuickItem*>()->isVisible());

  // A changelog with markup: shown as written, its picture never asked for.
  const QByteArray changelog = "<img src=\"" + images.url(QStringLiteral("/x.png")).toUtf8() + "\"> <b>negrito</b>";
  manifest.body = R"({"version":"2.0.0","release_date":"2026-12-01","changelog":")" +
                  QByteArray(changelog).replace("\"", "\\\"") + "\"}";
  ASSERT_TRUE(await(updates.checkForUpdates()).has_value());
  auto* banner = root->property("banner").value<QQuickItem*>();
  EXPECT_TRUE(banner->isVisible());
  EXPECT_GT(banner->height(), 0);

  ASSERT_TRUE(dialogs.show(context));
  EXPECT_FALSE(dialogs.show(context));
  QObject* dialog = dialogs.dialogForTesting();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }, 3000));
  auto text = [&](const char* name) {
    return shell.window.contentItem()->window()->contentItem()->findChild<QQuickItem*>(QString::fromLatin1(name));
  };
  QQuickItem* title = dialog->findChild<QQuickItem*>(QStringLiteral("updateTitle"));
  if (!title) title = text("updateTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(title->property("text").toString().contains(QStringLiteral("Nova versão ")));
  EXPECT_TRUE(title->property("text").toString().contains(QStringLiteral("2.0.0")));
  QQuickItem* log = dialog->findChild<QQuickItem*>(QStringLiteral("updateChangelog"));
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(log->property("text").toString().contains(QString::fromUtf8(changelog)));
  if (onScreen()) {
    const QImage shot = shell.grab(QStringLiteral("update_dialog"));
    // The dialog's surface in the middle, the page's colour at the corner under the dim.
    const QPointF centre = log->mapToScene(QPointF(log->width() / 2, log->height() / 2));
    EXPECT_NE(shot.pixel(centre.toPoint()), shot.pixel(5, shot.height() - 5));
  }
  waitUntil([] { return false; }, 300);
  EXPECT_EQ(images.requests, 0);

  QMetaObject::invokeMethod(dialog, "close");
  ASSERT_TRUE(settle([&] { return !dialogs.showing(); }, 3000));

  // Offered on its own: once a day per version, at once for a newer one.
  dialogs.showIfDue(context);
  EXPECT_TRUE(dialogs.showing());
  QMetaObject::invokeMethod(dialogs.dialogForTesting(), "close");
  ASSERT_TRUE(settle([&] { return !dialogs.showing(); }, 3000));
  dialogs.showIfDue(context);
  EXPECT_FALSE(dialogs.showing());
  manifest.body = R"({"version":"2.0.1"})";
  await(updates.checkForUpdates());
  dialogs.showIfDue(context);
  EXPECT_TRUE(dialogs.showing());
  QMetaObject::invokeMethod(dialogs.dialogForTesting(), "close");
  ASSERT_TRUE(settle([&] { return !dialogs.showing(); }, 3000));
  delete root;
}

TEST(InAppBannerViewTest, BannerOverAPage) {
  Shell shell;
  QObject* root = createQml(shell.engine, R"(
    import QtQuick
    import Brindamel.Widgets
    InAppNotificationHost {
      anchors.fill: parent
      Rectangle { objectName: "page"; anchors.fill: parent; color: "#151515" }
    })", shell.window.contentItem());
  NotificationService::instance().showInApp(InAppNotice(QStringLiteral("conversa"), QStringLiteral("Ana <b>Lima</b>"),
                                                        QStringLiteral("Oi! <img src=\"x\">")));
  QQuickItem* banner = shell.find("inAppBanner");
  ASSERT_NE(banner, nullptr);
  ASSERT_TRUE(waitUntil([&] { return banner->opacity() >= 0.99; }, 3000));
  EXPECT_LE(banner->width(), 480);
  EXPECT_NEAR(banner->mapToScene(QPointF(banner->width() / 2, 0)).x(), 640, 1);
  EXPECT_GE(banner->y(), 0);
  EXPECT_TRUE(shell.find("bannerTitle")->property("text").toString().contains(QStringLiteral("Ana <b>Lima</b>")));
  if (onScreen()) {
    const QImage shot = shell.grab(QStringLiteral("in_app_banner"));
    const QPoint inside = banner->mapToScene(QPointF(banner->width() - 60, 6)).toPoint();
    EXPECT_EQ(shot.pixel(inside), 0xFF242424u);  // the raised card
    EXPECT_EQ(shot.pixel(10, 700), 0xFF151515u);  // the page below
  }
  delete root;
}

TEST(SnackBarTest, FixedWidthOnWideWindowsAndColours) {
  Shell shell;
  QObject* root = createQml(shell.engine, "import QtQuick\nimport Brindamel.Widgets\nSnackBarHost { anchors.fill: parent }",
                            shell.window.contentItem());
  SnackBars::instance().show(QStringLiteral("Salvo"), SnackBars::Success);
  QQuickItem* bar = shell.find("snackBar");
  ASSERT_TRUE(waitUntil([&] { return bar->isVisible(); }, 2000));
  EXPECT_EQ(bar->width(), 560);
  EXPECT_EQ(bar->property("color").value<QColor>().rgba(), 0xFF2E7D32u);
  if (onScreen()) shell.grab(QStringLiteral("snack_bar"));
  shell.window.resize(600, 500);
  EXPECT_TRUE(waitUntil([&] { return bar->width() == 600 - 32; }, 2000)) << bar->width();
  delete root;
}

}  // namespace
}  // namespace brindamel
