// The call pages as the user walks through them: the real home, ring, room and chat pages in a
// window, over a loaded account service whose call part runs on the fake WebRTC stack with a room
// that admits nobody and packets recorded. A group ring opens its page from the home screen,
// "Entrar" answers once and lands in the voice room; the group chat's strip and header button
// reopen or join the room; a contact's chat header places the call to that contact.
#include "calls/brindamel_service_calls.h"
#include "calls/widgets/call_session.h"

#include "fake_webrtc.h"
#include "service_fixture.h"
#include "window_stillness.h"

#include "app_shell.h"
#include "screens/Home/home_controller.h"
#include "services/accounts/account_manager.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "widgets/live_routes.h"
#include "../support/pool_threads.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>

#include <dlfcn.h>

#include <cstdio>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

class ClosedRoom final : public MeshCallSignaling {
 public:
  void start() override {}
  bool send(const QString&, const Json&) override { return false; }
  void stop() override {}
  bool isAdmitted(const QString&) const override { return false; }
  bool isConnected() const override { return true; }
};

struct Sent {
  QString to;
  Json packet;
};

bool settle(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s) {
  QDeadlineTimer deadline(timeout);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(10);
  }
  return true;
}

class CallNavigation : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    HomeController::skipStartupUpdateCheckForTesting(true);
    BrindamelServiceCalls::Options options;
    options.calls.stackFactory = [] { return std::make_unique<FakeWebRtcStack>(); };
    options.calls.signalingFactory = [](MeshCall&) { return std::make_unique<ClosedRoom>(); };
    options.calls.disposeDelay = 0ms;
    options.sendToAccount = [this](const QString& to, const Json& packet, qint64) { sent.push_back({to, packet}); };
    options.sendToMyDevices = [this](const Json& packet, qint64) { sent.push_back({QStringLiteral("eu"), packet}); };
    BrindamelServiceCalls::install(options);
    startService();
    calls = dynamic_cast<BrindamelServiceCalls*>(service->callsPart());
    ASSERT_NE(calls, nullptr);
    calls->startCalls();

    Contact ana = Contact::withKey(anaKey);
    ana.nickname = QStringLiteral("Ana");
    ana.nicknameTs = 1;
    service->contactsByKey.insert(anaKey, ana);
    Group group;
    group.id = QStringLiteral("g1");
    group.name = QStringLiteral("Turma");
    group.groupKeyHex = QString(64, QLatin1Char('b'));
    group.memberPubkeys = {service->accountKey(), anaKey, QString(64, QLatin1Char('d'))};
    service->groupsById.insert(group.id, group);
    Conversation chat;
    chat.id = QStringLiteral("group_g1");
    chat.name = group.name;
    chat.peer = chat.id;
    chat.isGroup = true;
    chat.groupId = group.id;
    service->conversationsByKey.insert(chat.id, chat);

    running = service.get();
    AccountManager::instance().attach(std::move(service));
    emit AccountManager::instance().changed();

    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.setColor(QColor::fromRgba(0xFF151515));
    window.resize(1000, 700);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 3000));
    QQmlComponent component(&engine);
    component.setData(R"(
      import QtQuick
      import QtQuick.Controls
      import Brindamel.Widgets
      import Brindamel.Screens.Home
      StackView {
        id: navigator
        initialItem: HomeScreen { navigator: navigator }
        Component.onCompleted: AppNavigatorKey.navigator = navigator
        function openChat(key, name) {
          navigator.push(Qt.resolvedUrl("qrc:/qt/qml/Brindamel/Screens/Chat/ChatScreen.qml"),
                         { conversationKey: key, conversationName: name })
        }
      })", QUrl(QStringLiteral("qrc:/call_navigation_test.qml")));
    root = qobject_cast<QQuickItem*>(component.create());
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    root->setParentItem(window.contentItem());
    root->setSize(window.size());
  }

  void TearDown() override {
    delete root;
    root = nullptr;
    settle([] { return false; }, 100ms);
    if (running) {
      service = AccountManager::instance().detach(running);
      emit AccountManager::instance().changed();
    }
    if (service && calls) QCoro::waitFor(calls->shutdown());
    ServiceTest::TearDown();
  }

  int depth() const { return root->property("depth").toInt(); }
  // Waits until the page `name` is on top and the navigator's transition is over.
  bool onTop(const char* name, std::chrono::milliseconds timeout = 60s) const {
    return settle([&] { return top() == QLatin1String(name) && !root->property("busy").toBool(); }, timeout);
  }
  QString top() const {
    auto* item = root->property("currentItem").value<QQuickItem*>();
    return item ? item->objectName() : QString();
  }
  // The visible item `name` on the top page, or inside `within`.
  QQuickItem* find(const QString& name, QQuickItem* within = nullptr) const {
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
      if (!item->isVisible()) return nullptr;
      if (item->objectName() == name) return item;
      for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = walk(child)) return found;
      }
      return nullptr;
    };
    auto* page = within ? within : root->property("currentItem").value<QQuickItem*>();
    return page ? walk(page) : nullptr;
  }
  QString text(const QString& name) const {
    QQuickItem* item = find(name);
    return item ? item->property("text").toString() : QStringLiteral("<none>");
  }
  // A click in the middle of the visible item `name` (of its round button when it has one), as
  // the user makes it.
  bool click(const QString& name) {
    QQuickItem* item = find(name);
    if (!item) return false;
    for (const char* circle : {"actionCircle", "buttonCircle"}) {
      if (QQuickItem* round = find(QString::fromLatin1(circle), item)) item = round;
    }
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return true;
  }
  void openChat(const QString& key, const QString& name) {
    QMetaObject::invokeMethod(root, "openChat", Q_ARG(QVariant, key), Q_ARG(QVariant, name));
    ASSERT_TRUE(onTop("chatScreen"));
    settle([] { return false; }, 100ms);
  }
  int sentOf(const char* type, const QString& to = {}) const {
    int count = 0;
    for (const Sent& s : sent) {
      if (s.packet.value("type", std::string()) == type && (to.isEmpty() || s.to == to)) ++count;
    }
    return count;
  }

  const QString anaKey = QString(64, QLatin1Char('a'));
  std::vector<Sent> sent;
  BrindamelServiceCalls* calls = nullptr;
  BrindamelService* running = nullptr;
  QQmlEngine engine;
  QQuickWindow window;
  QQuickItem* root = nullptr;
};

TEST_F(CallNavigation, RingFromHomeEntersTheRoomOnceThenTheGroupChatBringsItBack) {
  CallSession& session = CallSession::instance();
  ASSERT_EQ(top(), QStringLiteral("homeScreen"));

  // Ana rings this account into the group's room: the home screen opens the ringing page.
  QCoro::waitFor(calls->handleGroupRing(
      anaKey, Json{{"type", "group_ring"}, {"group_id", "g1"}, {"ring_id", "ring-1"}}, now()));
  ASSERT_TRUE(onTop("groupRingScreen")) << top().toStdString();
  EXPECT_EQ(text(QStringLiteral("ringGroupName")), QStringLiteral("Turma"));
  EXPECT_EQ(text(QStringLiteral("ringLine")), QStringLiteral("Ana está chamando você para a sala de voz"));

  // "Entrar" tapped twice quickly: one answer, one join, and the room page on top of home.
  QQuickItem* enter = find(QStringLiteral("ringEnter"));
  ASSERT_NE(enter, nullptr);
  ASSERT_TRUE(click(QStringLiteral("ringEnter")));
  QMetaObject::invokeMethod(enter, "tapped");
  ASSERT_TRUE(onTop("voiceRoomScreen")) << top().toStdString();
  EXPECT_EQ(depth(), 2);
  EXPECT_EQ(sentOf("group_ring_reply", anaKey), 1);
  for (const Sent& s : sent) {
    if (s.packet.value("type", std::string()) == "group_ring_reply") {
      EXPECT_EQ(s.packet.value("answer", std::string()), "accepted");
    }
  }
  EXPECT_EQ(sentOf("call_handled", QStringLiteral("eu")), 1);
  EXPECT_TRUE(session.isActiveGroup(QStringLiteral("g1")));
  EXPECT_EQ(session.uiAttachCount(), 1);
  EXPECT_EQ(text(QStringLiteral("roomTitle")), QStringLiteral("Turma"));
  QObject* room = session.activeCall();

  // Minimised: the room goes on without a page.
  ASSERT_TRUE(click(QStringLiteral("minimiseButton")));
  ASSERT_TRUE(onTop("homeScreen"));
  EXPECT_TRUE(session.isActiveGroup(QStringLiteral("g1")));
  ASSERT_TRUE(settle([&] { return session.uiAttachCount() == 0; }));

  // The group's chat: the strip says the user is inside, the header button is the green one.
  openChat(QStringLiteral("group_g1"), QStringLiteral("Turma"));
  EXPECT_EQ(text(QStringLiteral("stripText")), QStringLiteral("Você está na sala de voz"));
  EXPECT_EQ(text(QStringLiteral("stripAction")), QStringLiteral("Abrir"));
  QQuickItem* roomButton = find(QStringLiteral("voiceRoomButton"));
  ASSERT_NE(roomButton, nullptr);
  EXPECT_TRUE(roomButton->property("inRoom").toBool());
  EXPECT_EQ(find(QStringLiteral("voiceCallButton")), nullptr);

  // A tap on the strip opens the running room: same call, no second join.
  ASSERT_TRUE(click(QStringLiteral("groupVoiceStrip")));
  ASSERT_TRUE(onTop("voiceRoomScreen")) << top().toStdString();
  EXPECT_EQ(depth(), 3);
  EXPECT_EQ(session.activeCall(), room);
  EXPECT_EQ(session.uiAttachCount(), 1);

  // "Sair" leaves the room: back in the chat, whose strip has nothing left to show.
  ASSERT_TRUE(click(QStringLiteral("hangupButton")));
  ASSERT_TRUE(onTop("chatScreen")) << top().toStdString();
  EXPECT_FALSE(session.hasLiveCall());
  ASSERT_TRUE(settle([&] { return find(QStringLiteral("groupVoiceStrip")) == nullptr; }));
  EXPECT_FALSE(roomButton->property("inRoom").toBool());

  // The header button joins the room anew.
  ASSERT_TRUE(click(QStringLiteral("voiceRoomButton")));
  ASSERT_TRUE(onTop("voiceRoomScreen")) << top().toStdString();
  EXPECT_TRUE(session.isActiveGroup(QStringLiteral("g1")));
  ASSERT_TRUE(click(QStringLiteral("hangupButton")));
  ASSERT_TRUE(onTop("chatScreen"));
  ASSERT_TRUE(settle([&] { return !session.hasLiveCall(); }));
}

TEST_F(CallNavigation, ContactChatHeaderCallsThatContactWithTheButtonsKind) {
  CallSession& session = CallSession::instance();
  openChat(anaKey, QStringLiteral("Ana"));
  EXPECT_EQ(find(QStringLiteral("voiceRoomButton")), nullptr);
  EXPECT_EQ(find(QStringLiteral("groupVoiceStrip")), nullptr);

  struct Case {
    const char* button;
    bool video;
  };
  for (const Case c : {Case{"voiceCallButton", false}, Case{"videoCallButton", true}}) {
    SCOPED_TRACE(c.button);
    sent.clear();
    WindowStillness stalls;
    QElapsedTimer opening;
    opening.start();
    ASSERT_TRUE(click(QString::fromLatin1(c.button)));
    const qint64 clickMs = opening.elapsed();
    stalls.take();
    ASSERT_TRUE(onTop("callScreen")) << top().toStdString();
    EXPECT_EQ(text(QStringLiteral("callTitle")), QStringLiteral("Ana"));
    EXPECT_EQ(text(QStringLiteral("callStatus")), QStringLiteral("Chamando…"));
    // The offer goes to the contact of the chat, with the kind of the button.
    ASSERT_TRUE(settle([&] { return sentOf("call_offer", anaKey) == 1; }));
    std::printf("opening the call page (%s): the tap took %lld ms; then %lld ms until the offer left, "
                "the longest stand-still %lld ms\n",
                c.button, static_cast<long long>(clickMs), static_cast<long long>(opening.elapsed() - clickMs),
                static_cast<long long>(stalls.take()));
    for (const Sent& s : sent) {
      if (s.packet.value("type", std::string()) == "call_offer") {
        EXPECT_EQ(s.packet.value("is_video", !c.video), c.video);
      }
    }
    EXPECT_TRUE(session.hasLiveCall());

    // Hanging up ("Cancelar" until the call is attached, then the controls' button) closes the
    // page by itself, back to the chat.
    ASSERT_TRUE(click(QStringLiteral("hangupButton")) || click(QStringLiteral("cancelButton")));
    ASSERT_TRUE(onTop("chatScreen")) << top().toStdString();
    EXPECT_EQ(sentOf("call_hangup", anaKey), 1);
    ASSERT_TRUE(settle([&] { return !session.hasLiveCall(); }));
  }
}

}  // namespace
}  // namespace brindamel::testing

int main(int argc, char** argv) {
  // The X display's GL driver keeps some allocations for the process; held loaded, the leak
  // checker can name it (see lsan.supp).
  for (const char* driver : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(driver, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
  QStandardPaths::setTestModeEnabled(true);
  QGuiApplication::setOrganizationName(QStringLiteral("BrindamelTests"));
  QGuiApplication::setApplicationName(QStringLiteral("service"));
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  QGuiApplication app(argc, argv);
  brindamel::applyControlsTheme();
  brindamel::BrindamelServiceProtocol::setDirectTransportForTesting(std::nullopt);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ::brindamel::testing::endPoolThreads();
  return result;
}
