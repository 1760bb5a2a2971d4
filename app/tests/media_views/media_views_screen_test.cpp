// The media views on a real engine and window: a chat with a photo, a video, a file and a card,
// the carousel over its pictures with zooming, and a message request whose media stays hidden.
// Under xvfb-run the screenshots are saved to ui-shots/media_views/ in the build folder.
#include "media_views_support.h"

#include "screens/Media/media_image_store.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace brindamel::testing {
namespace {

// True on a real or virtual X display. On other platforms the tests still run, but save no
// screenshots and compare no drawn colours.
bool onScreen() { return QGuiApplication::platformName() == QStringLiteral("xcb"); }

// Hosts the chat screen in a window of its own and finds items in it by object name. The engine is
// declared before the window, so the window and the page inside it are destroyed while the engine
// still exists.
struct ChatWindow {
  QQmlEngine engine;
  QQuickWindow window;
  // Stays null if the screen could not be created, so tests check it before anything else.
  QQuickItem* page = nullptr;

  ChatWindow(FakeChatSource& source, const QString& key, int width = 900, int height = 720) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The engine takes ownership of the provider.
    engine.addImageProvider(QString::fromLatin1(MediaImageStore::kProviderId), new MediaImageProvider);
    window.setColor(QColor::fromRgba(0xFF151515));
    window.resize(width, height);
    window.show();
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Brindamel.Screens.Chat\nChatScreen {}\n",
                      QUrl(QStringLiteral("qrc:/media_views_test.qml")));
    if (!component.isReady()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    // Source and key are handed over as initial properties, so the screen has them before its
    // bindings are first evaluated and does not start out without a chat.
    QObject* object = component.createWithInitialProperties(
        {{QStringLiteral("chatSource"), QVariant::fromValue<QObject*>(&source)}, {QStringLiteral("conversationKey"), key}});
    page = qobject_cast<QQuickItem*>(object);
    if (page) {
      // The parent item makes the page appear in the window; the QObject parent on the next line
      // makes the window's content item delete it.
      page->setParentItem(window.contentItem());
      page->setParent(window.contentItem());
      page->setSize(QSizeF(width, height));
    }
    // Gives loading, layout and image decoding time to settle before the first look at the items.
    spin(400);
  }
  // Walks the visual tree and not the QObject children, because delegates are often not QObject
  // children of the item they are drawn in. isVisible() also takes the ancestors into account, so
  // an item inside a hidden parent is not reported.
  QList<QQuickItem*> findAll(const char* name) const {
    QList<QQuickItem*> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (item->objectName() == QLatin1String(name) && item->isVisible()) out << item;
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(window.contentItem());
    return out;
  }
  // The first match in tree order, or null if none is visible. Tests use the null to see that
  // something is closed.
  QQuickItem* first(const char* name) const {
    const QList<QQuickItem*> all = findAll(name);
    return all.isEmpty() ? nullptr : all.first();
  }
  // Lets the window settle, then returns its picture on every platform; a file is written only
  // when onScreen() holds.
  QImage grab(const QString& name) {
    spin(300);
    QImage image = window.grabWindow();
    if (onScreen()) {
      QDir().mkpath(QStringLiteral(UI_SHOTS_DIR));
      image.save(QDir(QStringLiteral(UI_SHOTS_DIR)).filePath(name + QStringLiteral(".png")));
    }
    return image;
  }
};

// A missing item gives an empty string, so a text check fails with a message instead of crashing
// the test.
QString textOf(QQuickItem* item) { return item ? item->property("text").toString() : QString(); }

// Follows one user's path from the bubble to the carousel, through zooming in and out to the next
// page and back to the chat. Each step relies on the state the one before it left behind.
TEST(MediaViewsScreen, PhotoBubbleOpensTheCarouselAndZoomsUpToFiveTimes) {
  FakeChatSource source;
  Contact bob = Contact::withKey("bob");
  bob.profileName = QStringLiteral("Bob");
  source.contacts.insert("bob", bob);
  const QDateTime now = QDateTime::currentDateTime();
  Message photo = mediaMessage("photo", "bob", "image", now.addSecs(-600),
                               {.attachmentName = "praia.jpg", .mediaBytes = pictureBytes(1200, 800, QColor(230, 140, 40))});
  photo.content = QStringLiteral("Fim de tarde na praia");
  source.add("bob", photo);
  // A document that counts as a video by its name. 300000 bytes divided by 1024 are 292.97, shown
  // as "293 KB", and 14 seconds become "0:14".
  source.add("bob", mediaMessage("clip", "me", "document", now.addSecs(-500),
                                 {.attachmentName = "passeio.mov", .mediaBytes = QByteArray(300000, 'v'),
                                  .mediaDurationSeconds = 14}));
  source.add("bob", mediaMessage("pdf", "bob", "document", now.addSecs(-400),
                                 {.attachmentName = "roteiro.pdf", .mediaBytes = QByteArray(2048, 'p')}));
  source.add("bob", mediaMessage("remote", "bob", "image", now.addSecs(-300), {.hasMedia = false}));
  // No bytes yet and a download at 37%, so this photo shows as a card and is not among the photo
  // tiles counted below.
  source.pendingBlobs.insert("bob|remote", pendingOf(3 * 1048576));
  source.progress.insert("bob|remote", 0.37);

  ChatWindow screen(source, "bob");
  ASSERT_NE(screen.page, nullptr);
  ASSERT_TRUE(waitUntil([&] { return screen.findAll("mediaPhoto").size() == 1; }));
  EXPECT_EQ(screen.findAll("mediaVideo").size(), 1);
  EXPECT_TRUE(textOf(screen.first("videoLabel")).endsWith(QStringLiteral("0:14 · 293 KB")));
  EXPECT_TRUE(textOf(screen.first("fileName")).contains("roteiro.pdf"));
  EXPECT_TRUE(textOf(screen.first("cardLine")).contains("Baixando 37% · 3.0 MB"));
  // The caption stays in the bubble; the photo is drawn at its own shape within 280 px.
  QQuickItem* tile = screen.first("mediaPhoto");
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(tile->width(), 280);
  // 1200 x 800 scaled to a width of 280 gives a height of 186.67.
  EXPECT_NEAR(tile->height(), 187, 1);
  const QImage bubble = screen.grab(QStringLiteral("bubble_photo"));
  // Window coordinates of the tile's centre, used for the colour check and again for the tap.
  const QPointF centre = tile->mapToScene(QPointF(tile->width() / 2, tile->height() / 2));
  if (onScreen()) {
    // The grabbed image is in device pixels and the item's position is not, so the point is scaled
    // before the colour is read.
    const QColor drawn = bubble.pixelColor(centre.toPoint() * bubble.devicePixelRatio());
    EXPECT_NEAR(drawn.red(), 230, 12);
    EXPECT_NEAR(drawn.green(), 140, 12);
  }

  // A tap on the photo opens the carousel at it: two items (the card's photo is not here yet).
  QTest::mouseClick(&screen.window, Qt::LeftButton, {}, centre.toPoint());
  ASSERT_TRUE(waitUntil([&] { return screen.first("carouselInfo") != nullptr; }));
  spin(300);
  EXPECT_TRUE(textOf(screen.first("carouselInfo")).endsWith(" · 1 de 2"));
  EXPECT_TRUE(textOf(screen.first("carouselSender")).contains("Bob"));
  EXPECT_TRUE(textOf(screen.first("carouselCaption")).contains("Fim de tarde na praia"));
  // The button for watching belongs to videos; the same lookup must find it on the second page.
  EXPECT_EQ(screen.first("carouselWatch"), nullptr);
  screen.grab(QStringLiteral("carousel_photo"));

  // The wheel zooms around the cursor and stops at 5×.
  QQuickItem* zoom = screen.first("mediaZoomImage");
  ASSERT_NE(zoom, nullptr);
  const QPoint middle = zoom->mapToScene(QPointF(zoom->width() / 2, zoom->height() / 2)).toPoint();
  // 120 units are one wheel notch. Twenty of them are more than the zoom needs to reach its limit,
  // so the value checked afterwards is the limit itself and not the size of a step.
  for (int i = 0; i < 20; ++i) {
    QWheelEvent wheel(middle, screen.window.mapToGlobal(middle), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QGuiApplication::sendEvent(&screen.window, &wheel);
    spin(10);
  }
  EXPECT_NEAR(zoom->property("zoom").toDouble(), 5.0, 0.001);
  screen.grab(QStringLiteral("carousel_zoomed"));
  // The same number of notches back must end at exactly 1, so the picture cannot become smaller
  // than its page.
  for (int i = 0; i < 20; ++i) {
    QWheelEvent wheel(middle, screen.window.mapToGlobal(middle), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QGuiApplication::sendEvent(&screen.window, &wheel);
    spin(10);
  }
  EXPECT_NEAR(zoom->property("zoom").toDouble(), 1.0, 0.001);

  // The next page is the video, with "Assistir vídeo".
  QQuickItem* pager = screen.first("carouselPager");
  ASSERT_NE(pager, nullptr);
  // Turns the page through the pager's property; the header has to follow from that alone.
  pager->setProperty("currentIndex", 1);
  ASSERT_TRUE(waitUntil([&] { return textOf(screen.first("carouselInfo")).endsWith(" · 2 de 2"); }));
  EXPECT_NE(screen.first("carouselWatch"), nullptr);
  EXPECT_TRUE(textOf(screen.first("carouselSender")).contains(QStringLiteral("Você")));
  screen.grab(QStringLiteral("carousel_video"));

  QTest::keyClick(&screen.window, Qt::Key_Escape);
  // The carousel counts as closed once its header is no longer visible in the window.
  ASSERT_TRUE(waitUntil([&] { return screen.first("carouselInfo") == nullptr; }));
}

// The photo has bytes and a pending blob, so the screen could both load and download it. Being a
// message request alone must prevent the two.
TEST(MediaViewsScreen, MessageRequestShowsPlaceholdersAndLoadsNothing) {
  FakeChatSource source;
  // Makes the fake account treat this chat as a message request; the screen has to pass that on to
  // its media views by itself.
  source.requests.insert("stranger");
  const QDateTime now = QDateTime::currentDateTime();
  source.add("stranger", mediaMessage("theirs", "stranger", "image", now.addSecs(-60), {.mediaBytes = pictureBytes(64, 64)}));
  source.add("stranger", mediaMessage("mine", "me", "image", now.addSecs(-30), {.mediaBytes = pictureBytes(64, 64)}));
  source.pendingBlobs.insert("stranger|theirs", pendingOf(100));
  ChatWindow screen(source, "stranger");
  ASSERT_NE(screen.page, nullptr);
  spin(200);
  EXPECT_EQ(screen.findAll("hiddenMediaBody").size(), 1);
  EXPECT_TRUE(screen.findAll("mediaPhoto").isEmpty());
  EXPECT_TRUE(textOf(screen.first("placeholderText")).contains("Mídia oculta"));
  EXPECT_EQ(source.mediaLoads, 0);
  EXPECT_TRUE(source.downloads.isEmpty());
  screen.grab(QStringLiteral("request_hidden_media"));
}

// Covers the way from the tap on the bubble to the dialog with the text, and the change of the
// bubble afterwards.
TEST(MediaViewsScreen, ViewOnceTextOpensOnceInADialog) {
  FakeChatSource source;
  const QDateTime now = QDateTime::currentDateTime();
  source.add("bob", textMessage("once", "bob", "a senha é girassol", now.addSecs(-60), false, MessageStatus::delivered,
                                {.isViewOnce = true}));
  ChatWindow screen(source, "bob");
  ASSERT_NE(screen.page, nullptr);
  QQuickItem* body = screen.first("viewOnceBody");
  ASSERT_NE(body, nullptr);
  // Before the tap the bubble shows just the invitation, not the text it holds.
  EXPECT_EQ(textOf(body), QStringLiteral("Toque para abrir · visualização única"));
  const QPoint at = body->mapToScene(QPointF(body->width() / 2, body->height() / 2)).toPoint();
  QTest::mouseClick(&screen.window, Qt::LeftButton, {}, at);
  ASSERT_TRUE(waitUntil([&] { return screen.first("viewOnceText") != nullptr; }));
  EXPECT_TRUE(textOf(screen.first("viewOnceText")).contains("girassol"));
  screen.grab(QStringLiteral("view_once_text"));
  // The bubble changes only after the account has recorded the opening, so this is waited for and
  // not read right after the dialog appears.
  EXPECT_TRUE(waitUntil([&] { return textOf(screen.first("viewOnceBody")) == QStringLiteral("Visualização única aberta"); }));
  EXPECT_EQ(source.viewOnceOpened, QStringList{"bob|once"});
}

}  // namespace
}  // namespace brindamel::testing
