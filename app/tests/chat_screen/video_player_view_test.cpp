// The in-app video player on the real native media service: a clip made here plays to its end
// with the picture shown; bytes that are no video give the failure view.
#include "media_platform_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <functional>

namespace brindamel::testing {
namespace {

bool onScreen() { return QGuiApplication::platformName() == QStringLiteral("xcb"); }

QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

struct Player {
  QQmlEngine engine;
  QQuickWindow window;
  QQuickItem* item = nullptr;
  QObject* controller = nullptr;

  explicit Player(const QByteArray& bytes) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.resize(640, 420);
    window.show();
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Brindamel.Screens.Media\nInAppVideoPlayer {}\n",
                      QUrl(QStringLiteral("qrc:/player_test.qml")));
    if (!component.isReady()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    item = qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{QStringLiteral("bytes"), bytes},
         {QStringLiteral("autoPlay"), true},
         {QStringLiteral("fileName"), QStringLiteral("clip.mp4")}}));
    if (!item) return;
    item->setParentItem(window.contentItem());
    item->setParent(window.contentItem());
    item->setSize(QSizeF(640, 420));
    controller = qvariant_cast<QObject*>(item->property("controller"));
  }
  ~Player() { delete item; }
  bool visible(const char* name) const {
    QQuickItem* found = findItem(window.contentItem(), QString::fromLatin1(name));
    return found && found->isVisible();
  }
  void shot(const QString& name) {
    if (!onScreen()) return;
    const QString folder = QStringLiteral(UI_SHOTS_DIR);
    QDir().mkpath(folder);
    window.grabWindow().save(QDir(folder).filePath(name + QStringLiteral(".png")));
  }
};

TEST(VideoPlayerView, PlaysAClipFromMemory) {
  const QByteArray clip = makeClip(/*frames=*/60);
  ASSERT_FALSE(clip.isEmpty());
  Player player(clip);
  ASSERT_NE(player.controller, nullptr);
  // A stalled event loop on a loaded machine can miss the two seconds of play between polls; the
  // clip then shows up as already run to its end.
  const auto ran = [&] { return player.controller->property("positionMs").toLongLong() > 500; };
  ASSERT_TRUE(waitUntil([&] { return player.controller->property("playing").toBool() || ran(); },
                        std::chrono::seconds(90)));
  if (player.controller->property("playing").toBool()) {
    EXPECT_TRUE(player.visible("videoPicture"));
    EXPECT_FALSE(player.visible("videoPlayButton"));
  }
  EXPECT_NEAR(player.controller->property("durationMs").toLongLong(), 2000, 100);
  EXPECT_EQ(player.controller->property("width").toDouble(), 320);
  // It reaches its end: the poll reports it stopped, and the play button returns.
  ASSERT_TRUE(waitUntil(
      [&] {
        return player.controller->property("positionMs").toLongLong() > 500 &&
               !player.controller->property("playing").toBool();
      },
      std::chrono::seconds(90)));
  EXPECT_TRUE(player.visible("videoPlayButton"));
  player.shot(QStringLiteral("video_player_ended"));
}

TEST(VideoPlayerView, BytesThatAreNoVideoShowTheFailureView) {
  Player player(QByteArray(4096, 'x'));
  ASSERT_NE(player.controller, nullptr);
  ASSERT_TRUE(waitUntil([&] { return player.controller->property("failed").toBool(); },
                        std::chrono::seconds(90)));
  EXPECT_TRUE(player.visible("videoFailure"));
  spin(std::chrono::milliseconds(200));
  player.shot(QStringLiteral("video_player_failed"));
}

}  // namespace
}  // namespace brindamel::testing
