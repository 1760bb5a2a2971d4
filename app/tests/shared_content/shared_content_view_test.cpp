// The shared-content card and page on a real engine and window over a fake account. Under
// xvfb-run the screenshots are saved to ui-shots/ in the build folder.
#include "shared_fake_account.h"

#include <QBuffer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace brindamel::testing {
namespace {

const QString kPeer = QStringLiteral("ana");

// True only on the X11 platform plugin. Elsewhere the tests run the same checks but write no image
// files.
bool onScreen() { return QGuiApplication::platformName() == QStringLiteral("xcb"); }

// Runs the event loop for about `ms` milliseconds, so that layout, animations and pending loads
// move on. The start time is taken when the lambda is made, and waitUntil's own limit of about
// five seconds caps longer waits.
void settle(int ms = 200) {
  waitUntil([start = QDateTime::currentMSecsSinceEpoch(), ms] {
    return QDateTime::currentMSecsSinceEpoch() - start >= ms;
  });
}

// Hosts one QML root in a real window. Members are destroyed in reverse order, so the window and
// the root it owns go before the engine they depend on. The account is held only by pointer and
// must outlive the View, which is why the tests declare it first.
struct View {
  QQmlEngine engine;
  QQuickWindow window;
  QQuickItem* root = nullptr;

  View(const char* qml, SharedFakeAccount& account, QVariantMap properties, int width, int height) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.setColor(QColor::fromRgba(0xFF151515));
    window.resize(width, height);
    window.show();
    QQmlComponent component(&engine);
    component.setData(qml, QUrl(QStringLiteral("qrc:/shared_test.qml")));
    // A fatal assertion returns from its function and cannot be used in a constructor. The failure
    // is recorded here, root stays null, and each test checks root before it goes on.
    if (!component.isReady()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    // The map is a copy, so the caller's properties stay as they were. The source and the key are
    // given as initial properties and are in place before the component finishes creation.
    properties.insert(QStringLiteral("chatSource"), QVariant::fromValue<QObject*>(&account));
    properties.insert(QStringLiteral("conversationKey"), kPeer);
    QObject* object = component.createWithInitialProperties(properties);
    EXPECT_NE(object, nullptr) << component.errorString().toStdString();
    root = qobject_cast<QQuickItem*>(object);
    if (root) {
      // The two parents do different jobs: the item parent puts the root into the scene so that it
      // is drawn, and the object parent makes the window's content item delete it.
      root->setParentItem(window.contentItem());
      root->setParent(window.contentItem());
    }
    settle(300);
  }
  // Visible items by name through the item tree (delegates are not QObject children).
  QList<QQuickItem*> findAll(const char* name) const {
    QList<QQuickItem*> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      // A hidden item ends the walk for its whole subtree. An empty result therefore means that
      // the item is absent or hidden, and the tests do not tell these apart.
      if (!item->isVisible()) return;
      if (item->objectName() == QLatin1String(name)) out << item;
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(window.contentItem());
    return out;
  }
  // Gives the first match in tree order, parents before children, or null when nothing visible has
  // the name.
  QQuickItem* find(const char* name) const {
    const QList<QQuickItem*> all = findAll(name);
    return all.isEmpty() ? nullptr : all.first();
  }
  // Waits for the scene to settle before taking the picture. The window is rendered on every
  // platform, but only an X11 run saves the file.
  void grab(const QString& name) {
    settle(200);
    const QImage image = window.grabWindow();
    if (onScreen()) {
      QDir().mkpath(QStringLiteral(UI_SHOTS_DIR));
      image.save(QDir(QStringLiteral(UI_SHOTS_DIR)).filePath(name + QStringLiteral(".png")));
    }
  }
};

// A card at `cardWidth`, its strip 32 px narrower (16 px padding each side).
const char kCard[] =
    "import QtQuick\nimport Brindamel.Screens.Media\n"
    "Item { property alias chatSource: card.chatSource; property alias conversationKey: card.conversationKey;"
    " property real cardWidth: 400; width: cardWidth + 40; height: 700;"
    " SharedContentCard { id: card; x: 20; y: 20; width: parent.cardWidth; title: \"Ana\" } }\n";

// The screen is itself the root here, so initial properties such as initialTab reach it directly,
// without the aliases that the card needs.
const char kScreen[] =
    "import QtQuick\nimport Brindamel.Screens.Media\n"
    "SharedContentScreen { width: 720; height: 640; title: \"Ana Lima\" }\n";

// Adds items m0, m1 and so on, ten minutes apart, with m0 the newest. Odd ones are the account's
// own, and every third one from m1 is a video: m1, m4, m7. Item m4 gets a message but no bytes.
// The bytes are stored after add has notified, so the View has to be built after this call.
void addMedia(SharedFakeAccount& account, int count) {
  const QDateTime now = QDateTime::currentDateTime();
  for (int i = 0; i < count; ++i) {
    const QString id = QStringLiteral("m%1").arg(i);
    const bool video = i % 3 == 1;
    account.add(kPeer, sharedMessage(id, i % 2 ? QStringLiteral("me") : kPeer, now.addSecs(-600 * (i + 1)),
                                     {.attachmentType = video ? QStringLiteral("video") : QStringLiteral("image"),
                                      .hasMedia = true}));
    // One photo of each colour, one video, and one item missing on this device.
    if (i == 4) continue;
    if (video) {
      account.media.insert(id, QByteArray(32, 'v'));
    } else {
      // The hue moves 47 degrees with each item and wraps at 360: m2 gets 94, and m8 gets 376 −
      // 360 = 16. Neighbouring photos are thus easy to tell apart in a screenshot.
      QImage image(640, 480, QImage::Format_RGB32);
      image.fill(QColor::fromHsv((i * 47) % 360, 160, 200));
      account.media.insert(id, [&] {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG");
        return bytes;
      }());
    }
  }
}

TEST(SharedContentView, EmptyCardHasOnlyItsLine) {
  SharedFakeAccount account;
  View view(kCard, account, {}, 520, 300);
  ASSERT_NE(view.root, nullptr);
  // With no shared content only the line of text is visible; the button, the strip and the chips
  // must all be gone.
  EXPECT_NE(view.find("sharedEmptyLine"), nullptr);
  EXPECT_EQ(view.find("seeAllButton"), nullptr);
  EXPECT_EQ(view.find("mediaStrip"), nullptr);
  EXPECT_EQ(view.find("countChips"), nullptr);
  view.grab(QStringLiteral("shared_card_empty"));
}

TEST(SharedContentView, StripTilesFollowTheWidth) {
  struct Case {
    int media;
    double stripWidth;
    int tiles;
    double side;
  };
  // The strip changes from four columns to six between 520 and 521 px, with gaps of 6 px. At 521
  // px five gaps leave 491, so a tile is about 81.83 px wide; at 520 px three gaps leave 502, so
  // it is 125.5 px. The strip is a single row, and seven items fill it without all being shown.
  const Case cases[] = {
      {7, 521, 6, (521.0 - 30) / 6},
      {7, 520, 4, (520.0 - 18) / 4},
      // Fewer items than columns: tiles keep the full size, not stretched.
      {2, 521, 2, (521.0 - 30) / 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stripWidth);
    SharedFakeAccount account;
    addMedia(account, c.media);
    // The card is 32 px wider than its strip, and the root adds 40 more: 521 becomes 553 and then
    // 593, which still fits the window of 640.
    View view(kCard, account, {{QStringLiteral("cardWidth"), c.stripWidth + 32}}, 640, 400);
    ASSERT_NE(view.root, nullptr);
    const QList<QQuickItem*> tiles = view.findAll("mediaThumb");
    ASSERT_EQ(tiles.size(), c.tiles);
    for (QQuickItem* tile : tiles) {
      EXPECT_DOUBLE_EQ(tile->width(), c.side);
      EXPECT_DOUBLE_EQ(tile->height(), c.side);
    }
    ASSERT_NE(view.find("seeAllButton"), nullptr);
    // The button counts everything shared and not just the tiles in the strip: it says 7 beside
    // four or six tiles.
    EXPECT_EQ(view.find("seeAllButton")->property("text").toString(),
              QStringLiteral("Ver tudo · %1").arg(c.media));
    if (c.media == 7) view.grab(QStringLiteral("shared_card_%1").arg(c.tiles));
  }
}

TEST(SharedContentView, ChipWithNothingIsInert) {
  SharedFakeAccount account;
  account.add(kPeer, sharedMessage("t1", kPeer, QDateTime::currentDateTime(), {}, QStringLiteral("www.exemplo.com")));
  View view(kCard, account, {}, 520, 300);
  ASSERT_NE(view.root, nullptr);
  // With a single link and no media the strip disappears, but the media chip stays in place, grey
  // and inactive, beside the active links chip.
  EXPECT_EQ(view.find("mediaStrip"), nullptr);
  QQuickItem* media = view.find("mediaChip");
  QQuickItem* links = view.find("linksChip");
  ASSERT_NE(media, nullptr);
  ASSERT_NE(links, nullptr);
  EXPECT_FALSE(media->property("active").toBool());
  EXPECT_EQ(media->property("labelColor").value<QColor>(), QColor::fromRgba(0xFF6B6B6B));
  EXPECT_EQ(media->property("iconColor").value<QColor>(), QColor::fromRgba(0xFF6B6B6B));
  EXPECT_TRUE(links->property("active").toBool());
  EXPECT_EQ(links->property("labelColor").value<QColor>(), QColor::fromRgba(0xFFF5F5F5));
  EXPECT_EQ(view.find("seeAllButton")->property("text").toString(), QStringLiteral("Ver tudo · 1"));
}

TEST(SharedContentView, PageOpensOnTheClampedTab) {
  struct Case {
    int requested;
    int shown;
  };
  // The page has three tabs, so valid indexes run from 0 to 2: −1 becomes 0 and 5 becomes 2. The
  // tab bar and the views each have an index of their own, and both must agree.
  for (const Case c : {Case{-1, 0}, Case{1, 1}, Case{5, 2}}) {
    SCOPED_TRACE(c.requested);
    SharedFakeAccount account;
    View view(kScreen, account, {{QStringLiteral("initialTab"), c.requested}}, 720, 640);
    ASSERT_NE(view.root, nullptr);
    EXPECT_EQ(view.find("sharedTabs")->property("currentIndex").toInt(), c.shown);
    EXPECT_EQ(view.find("sharedViews")->property("currentIndex").toInt(), c.shown);
  }
}

TEST(SharedContentView, PageTabs) {
  SharedFakeAccount account;
  addMedia(account, 9);
  const QDateTime now = QDateTime::currentDateTime();
  account.add(kPeer, sharedMessage("d1", kPeer, now.addSecs(-60),
                                   {.attachmentType = QStringLiteral("document"),
                                    .attachmentName = QStringLiteral("Relatório final.PDF"), .hasMedia = true}));
  account.add(kPeer, sharedMessage("a1", QStringLiteral("me"), now.addDays(-40),
                                   {.attachmentType = QStringLiteral("audio"), .hasMedia = true,
                                    .mediaDurationSeconds = 75}));
  account.add(kPeer, sharedMessage("t1", kPeer, now.addSecs(-30), {},
                                   QStringLiteral("Veja https://www.exemplo.com.br/noticia?id=7 (e www.outro.org).")));
  View view(kScreen, account, {}, 720, 640);
  ASSERT_NE(view.root, nullptr);
  // Two spaces separate the label from its count. The nine media include the item without bytes,
  // and the two links come from a single message.
  EXPECT_EQ(view.find("mediaTab")->property("text").toString(), QStringLiteral("Mídia  9"));
  EXPECT_EQ(view.find("filesTab")->property("text").toString(), QStringLiteral("Arquivos  2"));
  EXPECT_EQ(view.find("linksTab")->property("text").toString(), QStringLiteral("Links  2"));

  // 712 px inside the margin: 5 columns of (712 − 16) / 5.
  ASSERT_TRUE(waitUntil([&] { return view.findAll("mediaThumb").size() == 9; }));
  // Five columns leave four gaps of 4 px, 16 in all, so a tile is 139.2 px wide.
  EXPECT_DOUBLE_EQ(view.findAll("mediaThumb").first()->width(), (712.0 - 16) / 5);
  // The account records a request before it looks for the bytes, so the missing item counts too
  // and nine can be reached. The outcome is not checked, since the wait only lets the pictures
  // arrive for the screenshot.
  waitUntil([&] { return account.loads.size() == 9; });
  view.grab(QStringLiteral("shared_screen_media"));

  // Setting the index stands in for a click on the tab. The pause lets the change of page finish
  // before the visible rows are counted.
  view.find("sharedTabs")->setProperty("currentIndex", 1);
  settle(400);
  EXPECT_EQ(view.findAll("fileRow").size(), 2);
  view.grab(QStringLiteral("shared_screen_files"));

  view.find("sharedTabs")->setProperty("currentIndex", 2);
  settle(400);
  EXPECT_EQ(view.findAll("linkRow").size(), 2);
  view.grab(QStringLiteral("shared_screen_links"));
}

// Each row of the file list shows the symbol of its kind in its tile.
TEST(SharedContentView, FileRowsShowTheirIcons) {
  SharedFakeAccount account;
  const QDateTime now = QDateTime::currentDateTime();
  // (A film sent as a document is listed with the media.)
  const char* names[] = {"contrato.pdf", "fotos.zip", "contas.ods", "leia.md", "show.mp3", "dados.bin"};
  int minutes = 0;
  for (const char* name : names) {
    account.add(kPeer, sharedMessage(QString::fromUtf8(name), kPeer, now.addSecs(-60 * ++minutes),
                                     {.attachmentType = QStringLiteral("document"),
                                      .attachmentName = QString::fromUtf8(name), .hasMedia = true}));
  }
  account.add(kPeer, sharedMessage("a1", kPeer, now, {.attachmentType = QStringLiteral("audio"),
                                                      .attachmentName = QStringLiteral("Mensagem de voz (0:06)"),
                                                      .hasMedia = true, .mediaDurationSeconds = 6}));
  View view(kScreen, account, {}, 720, 640);
  ASSERT_NE(view.root, nullptr);
  view.find("sharedTabs")->setProperty("currentIndex", 1);
  // The rows appear some time after the tab changes, so the test waits for all seven and prints
  // the number found if they do not come.
  ASSERT_TRUE(waitUntil([&] { return view.findAll("fileRow").size() == 7; })) << view.findAll("fileRow").size();
  EXPECT_EQ(view.findAll("fileIcon").size(), 7);
  QSet<QString> drawn;
  for (QQuickItem* tile : view.findAll("fileIcon")) {
    SCOPED_TRACE(tile->property("icon").toString().toStdString());
    // An icon tile must hold exactly one child, the text item that draws the symbol.
    ASSERT_EQ(tile->childItems().size(), 1);
    const QString glyph = tile->childItems().first()->property("text").toString();
    EXPECT_FALSE(glyph.isEmpty());
    drawn.insert(glyph);
  }
  // The set drops duplicates, so seven entries for seven rows mean that no two kinds share a
  // symbol.
  EXPECT_EQ(drawn.size(), 7);
  // The tab has slid fully into view.
  EXPECT_TRUE(waitUntil([&] { return std::abs(view.find("fileList")->mapToScene(QPointF(0, 0)).x()) < 0.5; }));
  view.grab(QStringLiteral("shared_screen_file_icons"));
}

TEST(SharedContentView, MessageRequestShowsPlaceholdersOnly) {
  SharedFakeAccount account;
  // The request is set before the View is built, so no tile ever sees the conversation as accepted
  // and starts a load.
  account.requests.insert(kPeer);
  addMedia(account, 3);
  View view(kCard, account, {}, 520, 300);
  ASSERT_NE(view.root, nullptr);
  const QList<QQuickItem*> tiles = view.findAll("mediaThumb");
  ASSERT_EQ(tiles.size(), 3);
  settle(300);
  EXPECT_TRUE(account.loads.isEmpty());
  // The newest item comes first, so the tiles follow m0, m1, m2: photo, video, photo. The kind
  // comes from the message alone, as no bytes were asked for.
  EXPECT_EQ(tiles[0]->property("iconKind").toString(), QStringLiteral("photo"));
  EXPECT_EQ(tiles[1]->property("iconKind").toString(), QStringLiteral("video"));
  EXPECT_EQ(view.findAll("thumbPicture").size(), 0);
  view.grab(QStringLiteral("shared_card_request"));
}

}  // namespace
}  // namespace brindamel::testing
