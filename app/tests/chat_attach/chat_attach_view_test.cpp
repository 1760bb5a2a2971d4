// The chat screen's attachment, upload, timer and forward surfaces on a real engine and window
// over a fake account. Under xvfb-run the screenshots are saved to ui-shots/ in the build folder.
#include "attach_fakes.h"

#include "screens/Chat/chat_forwarding.h"

#include <QDir>
#include <QElapsedTimer>
#include <functional>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

// Runs events for at least the given time. Deferred deletions are sent by hand because
// processEvents() does not deliver them when no event loop is running, and objects released with
// deleteLater() would otherwise linger.
void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Turns the event loop until `done` holds, for a generous while: sheets and dialogs open and close
// with animations, which a busy machine slows down.
bool spinUntil(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  // The condition is tested before the first turn, so one that already holds returns at once
  // without processing events.
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    spin(10);
  }
  return true;
}

// The source and account are declared before the engine and window, so they are destroyed after
// them and outlive the QML that uses them.
struct Screen {
  FakeChatSource source;
  std::shared_ptr<FakeChatAccount> account = std::make_shared<FakeChatAccount>();
  QQmlEngine engine;
  QQuickWindow window;
  QQuickItem* page = nullptr;

  Screen() {
    source.pinned = account;
    source.add(QStringLiteral("ana"), Message(QStringLiteral("m1"), QStringLiteral("ana"), QStringLiteral("me"),
                                              QStringLiteral("Olha a foto da viagem"), nowTime(), false,
                                              MessageStatus::read));
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.setColor(QColor::fromRgba(0xFF151515));
    window.resize(900, 700);
    window.show();
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Brindamel.Screens.Chat\nChatScreen {}\n",
                      QUrl(QStringLiteral("qrc:/chat_attach_test.qml")));
    // A constructor cannot use a fatal assertion, so the error is recorded and page stays null,
    // which the test checks first.
    if (!component.isReady()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    // Initial properties are set before the component completes, so its bindings and completion
    // handlers already see the source and the key.
    QObject* object = component.createWithInitialProperties(
        {{QStringLiteral("chatSource"), QVariant::fromValue<QObject*>(&source)},
         {QStringLiteral("conversationKey"), QStringLiteral("ana")}});
    page = qobject_cast<QQuickItem*>(object);
    if (page) {
      // Two parents are needed: the visual one puts the page in the window's scene, the QObject
      // one lets find() reach it from the content item.
      page->setParentItem(window.contentItem());
      page->setParent(window.contentItem());
      page->setSize(QSizeF(900, 700));
    }
    spin(300);
  }
  ~Screen() {
    // The page goes first, while engine, window and source still exist; the short spin then
    // delivers the deletions it deferred.
    delete page;
    spin(50);
  }
  template <typename T = QObject>
  T* find(const char* name) const {
    return window.contentItem()->findChild<T*>(QString::fromLatin1(name));
  }
  // An object that does not exist counts as not shown, so waiting for !shown() also succeeds once
  // the object is gone.
  bool shown(const char* name) const {
    QObject* object = find(name);
    return object && object->property("visible").toBool();
  }
  void shoot(const QString& name) {
    // The wait lets animations settle before the grab. It runs on every platform, but only xcb
    // saves a picture.
    spin(400);
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) return;
    const QString folder = QStringLiteral(UI_SHOTS_DIR);
    QDir().mkpath(folder);
    window.grabWindow().save(QDir(folder).filePath(name + QStringLiteral(".png")));
  }
};

TEST(ChatAttachView, SheetTimerForwardAndUploadDialogsOpenOverTheChat) {
  Screen s;
  ASSERT_NE(s.page, nullptr);
  EXPECT_TRUE(s.shown("attachButton"));
  EXPECT_TRUE(s.shown("cameraButton"));

  QObject* sheet = s.find("attachmentSheet");
  ASSERT_NE(sheet, nullptr);
  QMetaObject::invokeMethod(sheet, "open");
  EXPECT_TRUE(spinUntil([&] { return sheet->property("visible").toBool(); }));
  s.shoot(QStringLiteral("attach_sheet"));
  QMetaObject::invokeMethod(sheet, "close");
  EXPECT_TRUE(spinUntil([&] { return !sheet->property("visible").toBool(); }));

  QObject* timer = s.find("timerDialog");
  ASSERT_NE(timer, nullptr);
  QMetaObject::invokeMethod(timer, "open");
  EXPECT_TRUE(spinUntil([&] { return timer->property("visible").toBool(); }));
  s.shoot(QStringLiteral("attach_timer_dialog"));
  QMetaObject::invokeMethod(timer, "close");
  EXPECT_TRUE(spinUntil([&] { return !timer->property("visible").toBool(); }));

  auto* chat = s.page->property("viewModel").value<ChatViewModel*>();
  ASSERT_NE(chat, nullptr);
  // The fake account returns its lists as they stand at the time of the call, so both are filled
  // before prepare() runs below.
  s.account->groupList = {[] {
    Group group;
    group.id = QStringLiteral("g1");
    group.name = QStringLiteral("Turma da praia");
    return group;
  }()};
  Contact bia = Contact::withKey(QStringLiteral("bia"));
  bia.profileName = QStringLiteral("Bia");
  bia.deviceListJson = QStringLiteral("{}");
  s.account->contactList = {bia};
  // This id is the message the Screen constructor added; selecting it is what brings up the
  // forward action.
  chat->selection()->toggle(QStringLiteral("m1"));
  EXPECT_TRUE(spinUntil([&] { return s.shown("forwardAction"); }));
  auto* forwarding = s.page->property("forwardingModel").value<ChatForwarding*>();
  ASSERT_NE(forwarding, nullptr);
  ASSERT_TRUE(forwarding->prepare());
  QObject* forwardSheet = s.find("forwardSheet");
  ASSERT_NE(forwardSheet, nullptr);
  QMetaObject::invokeMethod(forwardSheet, "open");
  EXPECT_TRUE(spinUntil([&] { return forwardSheet->property("visible").toBool(); }));
  s.shoot(QStringLiteral("attach_forward_sheet"));
  QMetaObject::invokeMethod(forwardSheet, "close");
  chat->selection()->clear();
  EXPECT_TRUE(spinUntil([&] { return !forwardSheet->property("visible").toBool(); }));

  auto* attachments = s.page->property("attachmentsModel").value<ChatAttachments*>();
  ASSERT_NE(attachments, nullptr);
  // The hold has to be set before sending starts. The fake then reports progress of 0.5 and stops
  // at its gate, which keeps the upload dialog up long enough to be seen and photographed.
  s.account->holdUploads = true;
  // The task is kept rather than awaited here: waiting for it before releaseUploads() would never
  // return, as the upload could not get past the gate.
  QCoro::Task<void> sending = attachments->sendAttachment(QStringLiteral("viagem.mp4"), QStringLiteral("video"),
                                                          bytesOfSize(2000000), {});
  EXPECT_TRUE(spinUntil([&] { return s.shown("uploadDialog"); }));
  s.shoot(QStringLiteral("attach_upload_dialog"));
  s.account->releaseUploads();
  QCoro::waitFor(std::move(sending));
  EXPECT_TRUE(spinUntil([&] { return !s.shown("uploadDialog"); })) << "the upload dialog stays open";
  ASSERT_EQ(s.source.sent.size(), 1u);
  // A blob on the sent message shows that the 2000000 bytes went out as an uploaded reference,
  // which the fake hands back only after the release.
  EXPECT_TRUE(s.source.sent[0].message.blob.has_value());
}

}  // namespace
}  // namespace brindamel::testing
