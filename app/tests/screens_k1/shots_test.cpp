// The screens on a real window under xvfb-run: screenshots kept in ui-shots/ and the texts read
// from the items. Offscreen the same checks run without saving pictures.
#include "screens_fixture.h"

#include "core/brindamel_ffi.h"
#include "screens/Devices/account_sync_view_model.h"
#include "screens/Lock/lock_view_model.h"
#include "screens/Settings/notification_settings_view_model.h"
#include "screens/Settings/settings_view_model.h"
#include "services/brindamel_service/brindamel_service_notifications.h"
#include "screens/Welcome/welcome_view_model.h"
#include "widgets/phrase_backup_flow.h"
#include "widgets/account_list_model.h"
#include "widgets/snack_bars.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace brindamel::testing {
namespace {

// Decides only whether shot() writes a file; the window is grabbed and checked on other platforms
// too.
bool onScreen() { return QGuiApplication::platformName() == QStringLiteral("xcb"); }

// Hosts one QML page at a time in a real window. show() builds the page and lets the test swap in
// its own manager and security service; after that a test works through the view-model or through
// key events and reads the result from items found by objectName. item(), textOf() and viewModel()
// all need a page that show() has made.
class Shots : public ScreensTest {
 protected:
  // The base goes first: it sets the storage folder, the relay and the vault that the pages depend
  // on. The wait for exposure gives up after three seconds without failing the test.
  void SetUp() override {
    ScreensTest::SetUp();
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.setColor(QColor::fromRgba(0xFF151515));
    window.resize(1000, 720);
    window.show();
    waitFor([&] { return window.isExposed(); }, std::chrono::seconds(3));
  }
  // The page goes before the base's shutdown because its view-models point at the manager and
  // security service destroyed there. The pause runs queued calls and deferred deletions while
  // both still exist.
  void TearDown() override {
    delete page;
    page = nullptr;
    waitFor([] { return false; }, std::chrono::milliseconds(50));
    ScreensTest::TearDown();
  }
  // Makes `source` fill the window; `prepare` runs on it before it is shown.
  QQuickItem* show(const QByteArray& source, const std::function<void(QQuickItem*)>& prepare = {}) {
    delete page;
    QQmlComponent component(&engine);
    component.setData(source, QUrl(QStringLiteral("qrc:/shot.qml")));
    // beginCreate() only builds the objects; bindings and completion handlers run in
    // completeCreate(). Parent and size are set between the two, so the first layout already has
    // the window's size.
    QObject* object = component.beginCreate(engine.rootContext());
    EXPECT_NE(object, nullptr) << component.errorString().toStdString();
    page = qobject_cast<QQuickItem*>(object);
    // A failed creation leaves `page` null here, so the page deleted above is not deleted a second
    // time.
    if (!page) return nullptr;
    page->setParentItem(window.contentItem());
    page->setSize(window.size());
    component.completeCreate();
    // By now the page has its view-model, made over the process-wide manager, and `prepare` can
    // point it at the test's own.
    if (prepare) prepare(page);
    return page;
  }
  // Gives null when the property is absent or holds another type. A page that wraps a screen has
  // to pass the property on with an alias.
  template <typename T>
  T* viewModel() {
    return qvariant_cast<T*>(page->property("viewModel"));
  }
  // Searches the whole tree under the page and gives null when nothing has that name, which tests
  // use to see whether a step's items exist.
  QQuickItem* item(const char* name) const { return page->findChild<QQuickItem*>(QString::fromLatin1(name)); }
  // A missing item gives a text that no label has, so the comparison fails with a readable message
  // instead of a null dereference.
  QString textOf(const char* name) const {
    QQuickItem* found = item(name);
    return found ? found->property("text").toString() : QStringLiteral("<nenhum>");
  }
  // The 400 ms let animations and pending layout finish before the grab. An empty image fails the
  // test even where no file is kept.
  void shot(const QString& name) {
    waitFor([] { return false; }, std::chrono::milliseconds(400));
    const QImage image = window.grabWindow();
    EXPECT_FALSE(image.isNull());
    if (!onScreen()) return;
    const QString folder = QStringLiteral(UI_SHOTS_DIR);
    QDir().mkpath(folder);
    image.save(QDir(folder).filePath(name + QStringLiteral(".png")));
  }

  QQmlEngine engine;
  QQuickWindow window;
  // Owned by the fixture, since setParentItem() sets the visual parent and not the owner; show()
  // and TearDown() delete it.
  QQuickItem* page = nullptr;
  // Time for the lock view-model only. The vault and the security service follow `clockOffsetMs`,
  // so a test that needs both to move has to move each.
  ManualClock clock;
};

TEST_F(Shots, LockedViewAtRestAfterAWrongPinAndInALockOut) {
  startAccounts(true);
  ASSERT_TRUE(waitFor([&] { return ready(); }));
  await(security->setPin(QStringLiteral("123456")));
  // Setting a PIN leaves the running session open; only a new start over the same stores meets the
  // locked vault.
  restart();
  // The green rectangle stands in for the app's content behind the lock.
  show("import QtQuick\nimport Brindamel.Screens.Lock\n"
       "LockScreen { Rectangle { objectName: \"home\"; anchors.fill: parent; color: \"green\" } }\n",
       [&](QQuickItem* lock) {
         auto* vm = qvariant_cast<LockViewModel*>(lock->property("viewModel"));
         vm->setAccountManagerForTesting(manager.get());
         vm->setClockForTesting(&clock);
         lock->setProperty("security", QVariant::fromValue<QObject*>(security.get()));
       });
  auto* vm = viewModel<LockViewModel>();
  ASSERT_NE(vm, nullptr);
  EXPECT_TRUE(waitFor([&] { return item("bloqueado")->isVisible(); }));
  EXPECT_EQ(textOf("lockStatus"), QStringLiteral("Digite seu PIN"));
  EXPECT_FALSE(item("unlockKey")->isVisible());
  shot(QStringLiteral("lock-rest"));

  for (const char* digit : {"0", "0", "0"}) vm->handleKey(0, QString::fromLatin1(digit));
  shot(QStringLiteral("lock-typing"));
  // Makes six digits, the length of the PIN set above, and no confirming key follows. The
  // view-model's clock moves only when the test advances it, so the error is awaited after that.
  for (const char* digit : {"0", "0", "0"}) vm->handleKey(0, QString::fromLatin1(digit));
  clock.advance(120);
  ASSERT_TRUE(waitFor([&] { return vm->error(); }));
  EXPECT_EQ(textOf("lockStatus"), QStringLiteral("PIN incorreto. Tente de novo."));
  shot(QStringLiteral("lock-wrong"));

  // Eight more wrong PINs reach the 300 s step of the ladder.
  for (int i = 0; i < 8; ++i) {
    // With the wrong entry on the pad, the eight here make nine. The clock moves before each
    // attempt and not after the last, so the final lock-out has its full 300 s, shown as "5min
    // 00s".
    clockOffsetMs += 3601 * 1000;  // past the running lock-out, so that each one counts
    ASSERT_FALSE(await(security->checkPin(QStringLiteral("000000"))));
  }
  // These attempts went to the security service and not through the pad, so the view has to learn
  // of the lock-out from there.
  ASSERT_TRUE(waitFor([&] { return vm->lockedOut(); }));
  EXPECT_EQ(textOf("lockStatus"), QStringLiteral("Muitas tentativas. Aguarde 5min 00s."));
  shot(QStringLiteral("lock-lockout"));
  // A short, wide window puts the status beside the pad.
  window.resize(900, 480);
  // The page has no binding to the window's size, so each resize has to be passed on by hand.
  page->setSize(window.size());
  shot(QStringLiteral("lock-short-window"));
  // Compared in scene coordinates because the two items may have different parents.
  EXPECT_GT(item("pinPad")->mapToScene(QPointF()).x(), item("lockStatus")->mapToScene(QPointF()).x());
  window.resize(1000, 720);
  page->setSize(window.size());

  // The load error wins over the locked pad.
  service().loadError = QStringLiteral("Não foi possível abrir sua identidade: arquivo ilegível");
  // Writing the field alone tells no one; the notification is what makes the view read it.
  service()._notify();
  ASSERT_TRUE(waitFor([&] { return item("loadErrorView")->isVisible(); }));
  EXPECT_FALSE(item("bloqueado")->isVisible());
  EXPECT_EQ(textOf("loadErrorText"), QStringLiteral("Não foi possível abrir sua identidade: arquivo ilegível"));
  shot(QStringLiteral("lock-load-error"));
}

TEST_F(Shots, WelcomeStartWithOneAndWithTwoProfiles) {
  // Without an identity the service stops at the set-up state, which the welcome page is for.
  startAccounts(false);
  ASSERT_TRUE(waitFor([&] { return waitingForSetUp(); }));
  // Used twice, once for the first profile and once for an added one, so that both readings come
  // from a newly made page.
  auto open = [&] {
    show("import QtQuick\nimport Brindamel.Screens.Welcome\nWelcomeScreen {}\n", [&](QQuickItem* welcome) {
      qvariant_cast<WelcomeViewModel*>(welcome->property("viewModel"))->setAccountManagerForTesting(manager.get());
    });
  };
  open();
  EXPECT_EQ(textOf("welcomeTitle"), QStringLiteral("Bem-vindo ao Brindamel"));
  // There is no other account to go back to, so closing is not offered; the second profile below
  // does offer it.
  EXPECT_FALSE(item("welcomeClose")->isVisible());
  shot(QStringLiteral("welcome-start"));

  // A name typed on the create step is still there on the restore step, at most 40 characters.
  auto* vm = viewModel<WelcomeViewModel>();
  vm->go(WelcomeViewModel::Create);
  // The items of a step appear after the view-model has changed step, so they are awaited and
  // looked up afresh each time.
  ASSERT_TRUE(waitFor([&] { return item("createName") != nullptr; }));
  QQuickItem* name = item("createName");
  name->forceActiveFocus();
  // 45 characters against a limit of 40: the field itself has to cut off the last five.
  QMetaObject::invokeMethod(name, "insert", Q_ARG(int, 0), Q_ARG(QString, QString(45, QLatin1Char('a'))));
  // Carries the field's text into the page's own property, the value the restore step's field is
  // checked against.
  page->setProperty("name", name->property("text"));
  EXPECT_EQ(name->property("text").toString().size(), 40);
  shot(QStringLiteral("welcome-create"));
  vm->go(WelcomeViewModel::Restore);
  ASSERT_TRUE(waitFor([&] { return item("restoreName") != nullptr; }));
  EXPECT_EQ(textOf("restoreName"), QString(40, QLatin1Char('a')));
  // A phrase typed, then a look at another step: it is still there on coming back.
  item("restorePhrase")->forceActiveFocus();
  // Typed key by key, and nothing is copied for the page as was done with the name: the page
  // itself has to keep the phrase.
  for (const char key : std::string("abacate bola")) QTest::keyClick(&window, key);
  EXPECT_EQ(textOf("restorePhrase"), QStringLiteral("abacate bola"));
  vm->go(WelcomeViewModel::Start);
  // Waiting for the field to be gone matters: the text found after coming back is then in a new
  // field, filled from what the page kept.
  ASSERT_TRUE(waitFor([&] { return item("restorePhrase") == nullptr; }));
  vm->go(WelcomeViewModel::Restore);
  ASSERT_TRUE(waitFor([&] { return item("restorePhrase") != nullptr; }));
  EXPECT_EQ(textOf("restorePhrase"), QStringLiteral("abacate bola"));
  EXPECT_EQ(textOf("restoreName"), QString(40, QLatin1Char('a')));

  await(security->resetSecurity());
  startAccounts(true);
  ASSERT_TRUE(waitFor([&] { return ready(); }));
  // The added profile becomes the running one, so the wait is for set-up again although the first
  // account was ready.
  await(manager->addAccount());
  ASSERT_TRUE(waitFor([&] { return waitingForSetUp(); }));
  open();
  EXPECT_EQ(textOf("welcomeTitle"), QStringLiteral("Nova conta neste aparelho"));
  EXPECT_TRUE(item("welcomeClose")->isVisible());
  shot(QStringLiteral("welcome-second-profile"));
}

TEST_F(Shots, TheLinkStepOpensTheDevicesPageOnTheNavigator) {
  startAccounts(false);
  ASSERT_TRUE(waitFor([&] { return waitingForSetUp(); }));
  // The page is the navigator itself here, and the alias lets viewModel() find the welcome
  // screen's view-model through it.
  show("import QtQuick\nimport QtQuick.Controls\nimport Brindamel.Screens.Welcome\n"
       "StackView { property alias viewModel: welcome.viewModel\n"
       "  initialItem: WelcomeScreen { id: welcome } }\n",
       [&](QQuickItem* stack) {
         qvariant_cast<WelcomeViewModel*>(stack->property("viewModel"))->setAccountManagerForTesting(manager.get());
       });
  auto* vm = viewModel<WelcomeViewModel>();
  vm->go(WelcomeViewModel::Link);
  vm->link(page);
  // Depth 2 is the welcome screen plus the page pushed over it.
  ASSERT_TRUE(waitFor([&] { return page->property("depth").toInt() == 2; }));
  auto* top = qvariant_cast<QQuickItem*>(page->property("currentItem"));
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->objectName(), QStringLiteral("accountSyncScreen"));
  // The service was waiting for set-up before link(); it has an account by the time the devices
  // page is open.
  EXPECT_TRUE(ready());
  // The navigator made this page, so no `prepare` ran on it and it still has the process-wide
  // manager.
  qvariant_cast<AccountSyncViewModel*>(top->property("viewModel"))->setAccountManagerForTesting(manager.get());
  shot(QStringLiteral("welcome-link-devices"));
}

TEST_F(Shots, FreshSettingsAndTheDevicesPageWithARequest) {
  startAccounts(true);
  ASSERT_TRUE(waitFor([&] { return ready(); }));
  show("import QtQuick\nimport Brindamel.Screens.Settings\nSettingsScreen {}\n", [&](QQuickItem* settings) {
    qvariant_cast<SettingsViewModel*>(settings->property("viewModel"))->setAccountManagerForTesting(manager.get());
    settings->setProperty("security", QVariant::fromValue<QObject*>(security.get()));
  });
  EXPECT_EQ(textOf("profileName"), QStringLiteral("Usuário"));
  shot(QStringLiteral("settings-fresh"));

  show("import QtQuick\nimport Brindamel.Screens.Settings\nNotificationSettingsScreen {}\n", [&](QQuickItem* page) {
    qvariant_cast<NotificationSettingsViewModel*>(page->property("viewModel"))->setAccountManagerForTesting(manager.get());
  });
  // Switched off while the page is already showing, so the rows have to follow the service's
  // change. The updates switch stays usable because it does not belong to the account.
  await(service().notifications().setNotificationsEnabled(false));
  EXPECT_FALSE(item("contactsSwitch")->isEnabled());
  EXPECT_FALSE(item("previewRow")->isEnabled());
  EXPECT_TRUE(item("updatesSwitch")->isEnabled());
  shot(QStringLiteral("notifications-off"));

  show("import QtQuick\nimport Brindamel.Screens.Devices\nAccountSyncScreen {}\n", [&](QQuickItem* devices) {
    qvariant_cast<AccountSyncViewModel*>(devices->property("viewModel"))->setAccountManagerForTesting(manager.get());
  });
  auto* vm = viewModel<AccountSyncViewModel>();
  vm->generate();
  shot(QStringLiteral("devices-offer"));
  // The peer program has no window; with a display its key store would try to start a bus on it.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // A child process takes the environment as it is at its start, so DISPLAY must be gone before
  // peer.start() and can be put back after it. This process is not affected: its own platform was
  // chosen when the application object was made.
  const QByteArray display = qgetenv("DISPLAY");
  qunsetenv("DISPLAY");
  PeerRunner peer(dir.filePath(QStringLiteral("novo")), relay->url());
  // On any other state the end of the peer's log goes into the failure message, because the
  // temporary folder is deleted with the test.
  if (peer.start() != QStringLiteral("needs_setup")) {
    QFile log(dir.filePath(QStringLiteral("novo.log")));
    log.open(QIODevice::ReadOnly);
    FAIL() << log.readAll().right(2000).toStdString();
  }
  qputenv("DISPLAY", display);
  ASSERT_TRUE(peer.command("create_account", Json{{"for_linking", true}}).value("ok", false));
  // The peer needs its account made for linking before it can join. A reply without "ok" counts as
  // a failure through the default value.
  const Json join = peer.command("pair_join", Json{{"offer", vm->offerText().toStdString()}});
  ASSERT_TRUE(join.value("ok", false));
  ASSERT_TRUE(waitFor([&] { return item("requestCard")->isVisible(); }));
  // Both sides must show the same code, so the card's text is compared with the peer's own reply.
  EXPECT_EQ(textOf("requestCode").toStdString(), join.value("code", std::string()));
  EXPECT_TRUE(textOf("requestTitle").endsWith(QStringLiteral("\" quer entrar nesta conta")));
  shot(QStringLiteral("devices-request"));
  peer.stop();
}

// Settings by keyboard in a narrow window: Tab reaches every stop in order, the two rows of the
// device's accounts included; the page scrolls so that the focused stop is always in the window,
// and each shows its ring. The emergency rows' titles wrap instead of being cut.
TEST_F(Shots, SettingsByKeyboardInANarrowWindow) {
  window.resize(420, 720);
  startAccounts(true);
  ASSERT_TRUE(waitFor([&] { return ready(); }));
  // A list filled by hand instead of from the real profiles: one profile and `canAddMore` give
  // exactly two rows, `accountTile_p0` and `addAccountRow`.
  AccountListModel accounts{AccountListModel::Detached{}};
  AccountListSnapshot snapshot;
  ProfileEntry own;
  own.id = QStringLiteral("p0");
  own.name = QStringLiteral("Ana");
  snapshot.profiles = {own};
  snapshot.currentId = QStringLiteral("p0");
  snapshot.canAddMore = true;
  accounts.setSnapshot(snapshot);
  show("import QtQuick\nimport Brindamel.Screens.Settings\nSettingsScreen {}\n", [&](QQuickItem* settings) {
    qvariant_cast<SettingsViewModel*>(settings->property("viewModel"))->setAccountManagerForTesting(manager.get());
    settings->setProperty("security", QVariant::fromValue<QObject*>(security.get()));
  });
  ASSERT_NE(page, nullptr);
  // Keeps the page at the narrow width even if the platform gave the window another size.
  page->setSize(QSizeF(420, 720));
  QQuickItem* list = item("accountList");
  ASSERT_NE(list, nullptr);
  list->setProperty("model", QVariant::fromValue<QObject*>(&accounts));
  window.requestActivate();
  ASSERT_TRUE(waitFor([&] { return window.isActive(); }, std::chrono::seconds(60)));
  page->forceActiveFocus();

  // A stop shows its ring: the ring is a child drawn over it.
  const auto ringShown = [](QQuickItem* stop) {
    for (QQuickItem* child : stop->childItems()) {
      if (child->z() >= 100 && child->isVisible() && child->inherits("QQuickRectangle")) return true;
    }
    return false;
  };
  QQuickItem* scroller = item("settingsScroller");
  ASSERT_NE(scroller, nullptr);
  QStringList reached;
  QStringList hidden;
  QStringList unmarked;
  // Ends when a name comes round again; 80 is only an upper bound. Stops without an objectName go
  // by their class name, so two of the same class would end the walk early: give each new stop a
  // name.
  for (int i = 0; i < 80; ++i) {
    QTest::keyClick(&window, Qt::Key_Tab);
    // Lets the page scroll to the new stop before its position is measured.
    waitFor([] { return false; }, std::chrono::milliseconds(20));
    QQuickItem* stop = window.activeFocusItem();
    ASSERT_NE(stop, nullptr);
    const QString name = stop->objectName().isEmpty() ? QString::fromLatin1(stop->metaObject()->className())
                                                      : stop->objectName();
    if (reached.contains(name)) break;
    reached << name;
    // In view: inside the scrolled area (not under the bar above it), or in the window.
    QRectF view(0, 0, window.width(), window.height());
    // Climbs the parents to learn whether the stop lies in the scrolled area. If it does, the
    // visible range shrinks to that area; if not, it stays the whole window.
    for (QQuickItem* p = stop->parentItem(); p; p = p->parentItem()) {
      if (p == scroller) view = scroller->mapRectToScene(QRectF(0, 0, scroller->width(), scroller->height()));
    }
    const QRectF box = stop->mapRectToScene(QRectF(0, 0, stop->width(), stop->height()));
    // Half a pixel is allowed for fractional positions. Names are collected instead of failing at
    // once, so one run reports every bad stop.
    if (box.top() < view.top() - 0.5 || box.bottom() > view.bottom() + 0.5) hidden << name;
    if (!ringShown(stop)) unmarked << name;
    if (name == QStringLiteral("row_remove")) shot(QStringLiteral("settings-keyboard-narrow"));
  }
  for (const char* stop : {"settingsBack", "profileCard", "accountTile_p0", "addAccountRow", "row_devices",
                           "switch_showOnline", "row_inactivity", "row_poll", "row_update", "row_wipe"}) {
    EXPECT_TRUE(reached.contains(QString::fromLatin1(stop))) << stop << " not reached: " << reached.join(' ').toStdString();
  }
  // indexOf() gives -1 for a name that was not reached, which would pass as "before"; the loop
  // above rules that out.
  EXPECT_LT(reached.indexOf("profileCard"), reached.indexOf("accountTile_p0"));
  EXPECT_LT(reached.indexOf("addAccountRow"), reached.indexOf("row_devices"));
  EXPECT_TRUE(hidden.isEmpty()) << "out of the window: " << hidden.join(' ').toStdString();
  EXPECT_TRUE(unmarked.isEmpty()) << "no ring: " << unmarked.join(' ').toStdString();

  // `truncated` is true when a text did not fit and was cut, so false here means that the long
  // titles wrapped.
  for (const char* row : {"row_remove", "row_deleteEverywhere", "row_wipe"}) {
    QQuickItem* title = item(row)->findChild<QQuickItem*>(QStringLiteral("title"));
    ASSERT_NE(title, nullptr);
    EXPECT_FALSE(title->property("truncated").toBool()) << row;
  }
}

TEST_F(Shots, ThePhraseOnTheDevicesPageNeedsThePin) {
  startAccounts(true);
  ASSERT_TRUE(waitFor([&] { return ready(); }));
  await(security->setPin(QStringLiteral("1234")));
  PhraseBackupFlow::Dependencies flow;
  // The phrase flow is one object for the whole process, so it has to be given this test's vault,
  // and is set back at the end because that vault dies with the test.
  flow.vault = vault.get();
  PhraseBackupFlow::instance().setDependenciesForTesting(flow);
  show("import QtQuick\nimport Brindamel.Screens.Devices\nAccountSyncScreen {}\n", [&](QQuickItem* devices) {
    qvariant_cast<AccountSyncViewModel*>(devices->property("viewModel"))->setAccountManagerForTesting(manager.get());
  });
  auto* vm = viewModel<AccountSyncViewModel>();
  // The dialog appears some time after reveal(), so it is looked up again on each round of the
  // wait until it is open. The lambda must return nothing, as the fatal assertion inside it needs
  // a void function.
  auto answerPin = [&](const QString& pin) {
    QObject* dialog = nullptr;
    EXPECT_TRUE(waitFor([&] {
      dialog = window.contentItem()->findChild<QObject*>(QStringLiteral("pinPromptDialog"));
      return dialog && dialog->property("opened").toBool();
    }));
    if (!dialog) return;
    QObject* field = dialog->findChild<QObject*>(QStringLiteral("pinField"));
    ASSERT_NE(field, nullptr);
    field->setProperty("text", pin);
    QMetaObject::invokeMethod(dialog, "submit");
  };
  const int attempts = vault->failedAttempts();
  vm->reveal(page);
  answerPin(QStringLiteral("9999"));
  // A wrong PIN leaves nothing new to look for on the page, so the end of the flow is read from
  // busy().
  ASSERT_TRUE(waitFor([&] { return !vm->busy(); }));
  EXPECT_FALSE(vm->showPhrase());
  EXPECT_EQ(vault->failedAttempts(), attempts + 1);  // counted on the ladder

  vm->reveal(page);
  answerPin(QStringLiteral("1234"));
  ASSERT_TRUE(waitFor([&] { return vm->showPhrase(); }));
  EXPECT_EQ(textOf("phraseText").split(QLatin1Char(' ')).size(), 32);
  shot(QStringLiteral("devices-phrase"));
  PhraseBackupFlow::instance().setDependenciesForTesting({});
}

TEST_F(Shots, ThePinPromptTakesDigitsOnlyAndSubmitsFromTheLastField) {
  startAccounts(true);
  ASSERT_TRUE(waitFor([&] { return ready(); }));
  show("import QtQuick\nimport Brindamel.Screens.Settings\nSettingsScreen {}\n", [&](QQuickItem* settings) {
    qvariant_cast<SettingsViewModel*>(settings->property("viewModel"))->setAccountManagerForTesting(manager.get());
    settings->setProperty("security", QVariant::fromValue<QObject*>(security.get()));
  });
  auto* vm = viewModel<SettingsViewModel>();
  vm->setNewPin();
  // The prompt is part of the page from the start; only its opening has to be awaited.
  QObject* prompt = page->findChild<QObject*>(QStringLiteral("pinPrompt"));
  ASSERT_NE(prompt, nullptr);
  ASSERT_TRUE(waitFor([&] { return prompt->property("opened").toBool(); }));
  auto* pin = prompt->findChild<QQuickItem*>(QStringLiteral("pinField"));
  auto* confirmation = prompt->findChild<QQuickItem*>(QStringLiteral("confirmField"));
  ASSERT_TRUE(pin && confirmation);
  // Sends key events instead of setting the text, so that the field's own filter and length limit
  // apply. Keys add to what is already there.
  auto type = [&](QQuickItem* field, const char* keys) {
    field->forceActiveFocus();
    for (const char* key = keys; *key; ++key) QTest::keyClick(&window, *key);
  };

  type(pin, "12a3");
  EXPECT_EQ(pin->property("text").toString(), QStringLiteral("123"));  // no letters
  QMetaObject::invokeMethod(prompt, "submit");
  EXPECT_EQ(prompt->property("errorLine").toString(), QStringLiteral("Use de 4 a 8 dígitos."));
  // "123" plus these six digits would make nine; the field stops at eight, and the 9 is dropped.
  type(pin, "456789");
  EXPECT_EQ(pin->property("text").toString(), QStringLiteral("12345678"));  // no ninth digit
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_TRUE(prompt->property("opened").toBool());  // Enter in the first field of a confirming prompt
  // Seven digits against the eight of the first field: both are typed, but they differ, so the
  // prompt stays open with an error.
  type(confirmation, "1234567");
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_EQ(prompt->property("errorLine").toString(), QStringLiteral("Os PINs não conferem."));
  shot(QStringLiteral("settings-pin-prompt"));
  // Completes "12345678", so the same key that failed above now submits.
  type(confirmation, "8");
  QTest::keyClick(&window, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return vault->pinEnabled(); }));
  EXPECT_FALSE(prompt->property("opened").toBool());
}

TEST_F(Shots, TheDeleteDialogWantsExcluirInAnyCase) {
  startAccounts(true);
  ASSERT_TRUE(waitFor([&] { return ready(); }));
  // Set before the page is made, so that the page shows its text for an account without a name.
  service().username = QString();
  // Becomes null by itself if the page is destroyed, which the check before its last use relies
  // on.
  QPointer<QQuickItem> screen;
  show("import QtQuick\nimport Brindamel.Screens.Settings\nSettingsScreen {}\n", [&](QQuickItem* settings) {
    qvariant_cast<SettingsViewModel*>(settings->property("viewModel"))->setAccountManagerForTesting(manager.get());
    settings->setProperty("security", QVariant::fromValue<QObject*>(security.get()));
    screen = settings;
  });
  EXPECT_EQ(textOf("profileName"), QStringLiteral("Sem nome"));
  const QString account = service().accountKey();
  viewModel<SettingsViewModel>()->deleteEverywhere();
  QObject* dialog = page->findChild<QObject*>(QStringLiteral("deleteDialog"));
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
  EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("Excluir esta conta para sempre?"));
  auto* field = dialog->findChild<QQuickItem*>(QStringLiteral("deleteField"));
  auto* button = dialog->findChild<QQuickItem*>(QStringLiteral("deleteConfirm"));
  ASSERT_TRUE(field && button);
  field->forceActiveFocus();
  // Six of the seven letters in lower case: the field turns them into capitals, and the button
  // waits for the last one.
  for (const char* key = "exclui"; *key; ++key) QTest::keyClick(&window, *key);
  EXPECT_EQ(field->property("text").toString(), QStringLiteral("EXCLUI"));  // capitalised as typed
  EXPECT_FALSE(button->isEnabled());
  QTest::keyClick(&window, 'r');
  EXPECT_TRUE(button->isEnabled());
  shot(QStringLiteral("settings-delete-dialog"));
  QMetaObject::invokeMethod(dialog, "close");  // closing without choosing counts as no
  // The page hands the answer over once the dialog has finished closing.
  ASSERT_TRUE(screen);
  // The question is still open straight after close(); it drops to 0 once the answer has been
  // handed over.
  ASSERT_GT(screen->property("pendingQuestion").toInt(), 0);
  ASSERT_TRUE(waitFor([&] { return screen->property("pendingQuestion").toInt() == 0; }));
  // The view-model's question resumes through a queued call: let it end before the page goes.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(service().accountKey(), account);
}

}  // namespace
}  // namespace brindamel::testing
