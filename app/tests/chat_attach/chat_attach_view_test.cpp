// The chat screen's attachment, upload, timer and forward surfaces on a real engine and window
// over a fake account. Under xvfb-run the screenshots are saved to ui-shots/ in the build folder.
#include "attach_fakes.h"

#include "screens/Chat/chat_forwarding.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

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
    if (!component.isReady()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    QObject* object = component.createWithInitialProperties(
        {{QStringLiteral("chatSource"), QVariant::fromValue<QObject*>(&source)},
         {QStringLiteral("conversationKey"), QStringLiteral("ana")}});
    page = qobject_cast<QQuickItem*>(object);
    if (page) {
      page->setParentItem(window.contentItem());
      page->setParent(window.contentItem());
      page->setSize(QSizeF(900, 700));
    }
    spin(300);
  }
  ~Screen() {
    delete page;
    spin(50);
  }
  template <typename T = QObject>
  T* find(const char* name) const {
    return window.contentItem()->findChild<T*>(QString::fromLatin1(name));
  }
  bool shown(const char* name) const {
    QObject* object = find(name);
    return object && object->property("visible").toBool();
  }
  void shoot(const QString& name) {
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
  spin(400);
  EXPECT_TRUE(sheet->property("visible").toBool());
  s.shoot(QStringLiteral("attach_sheet"));
  QMetaObject::invokeMethod(sheet, "close");
  spin(300);

  QObject* timer = s.find("timerDialog");
  ASSERT_NE(timer, nullptr);
  QMetaObject::invokeMethod(timer, "open");
  spin(300);
  EXPECT_TRUE(timer->property("visible").toBool());
  s.shoot(QStringLiteral("attach_timer_dialog"));
  QMetaObject::invokeMethod(timer, "close");
  spin(300);

  auto* chat = s.page->property("viewModel").value<ChatViewModel*>();
  ASSERT_NE(chat, nullptr);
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
  chat->selection()->toggle(QStringLiteral("m1"));
  spin(100);
  EXPECT_TRUE(s.shown("forwardAction"));
  auto* forwarding = s.page->property("forwardingModel").value<ChatForwarding*>();
  ASSERT_NE(forwarding, nullptr);
  ASSERT_TRUE(forwarding->prepare());
  QObject* forwardSheet = s.find("forwardSheet");
  ASSERT_NE(forwardSheet, nullptr);
  QMetaObject::invokeMethod(forwardSheet, "open");
  spin(400);
  EXPECT_TRUE(forwardSheet->property("visible").toBool());
  s.shoot(QStringLiteral("attach_forward_sheet"));
  QMetaObject::invokeMethod(forwardSheet, "close");
  chat->selection()->clear();
  spin(300);

  auto* attachments = s.page->property("attachmentsModel").value<ChatAttachments*>();
  ASSERT_NE(attachments, nullptr);
  s.account->holdUploads = true;
  QCoro::Task<void> sending = attachments->sendAttachment(QStringLiteral("viagem.mp4"), QStringLiteral("video"),
                                                          bytesOfSize(2000000), {});
  spin(300);
  EXPECT_TRUE(s.shown("uploadDialog"));
  s.shoot(QStringLiteral("attach_upload_dialog"));
  s.account->releaseUploads();
  QCoro::waitFor(std::move(sending));
  spin(300);
  EXPECT_FALSE(s.shown("uploadDialog"));
  ASSERT_EQ(s.source.sent.size(), 1u);
  EXPECT_TRUE(s.source.sent[0].message.blob.has_value());
}

}  // namespace
}  // namespace brindamel::testing
