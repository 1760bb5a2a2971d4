// The call views on a real engine and window: the ringing page and its refused back action, a
// page closed by minimising while the call goes on, the stage's layouts on a real call, the
// camera button's limit and the talk button's space bar. Under xvfb-run the screenshots are
// saved to ui-shots/ and looked at; the checks here read the items.
#include "call_screens_fakes.h"
#include "fake_webrtc.h"
#include "stage_call_fixture.h"

#include "calls/widgets/call_stage_model.h"
#include "calls/widgets/call_video.h"
#include "platform/webrtc/video_renderer.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QMap>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QThreadPool>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace brindamel::testing {
namespace {

// Items by object name through the visual tree (list delegates have no object parent).
void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& found) {
  if (item->objectName() == name) found.append(item);
  for (QQuickItem* child : item->childItems()) collect(child, name, found);
}

bool onScreen() { return QGuiApplication::platformName() == QStringLiteral("xcb"); }

struct Shell {
  explicit Shell(QSize size = {1280, 720}) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.setColor(QColor::fromRgba(0xFF151515));
    window.resize(size);
    window.show();
    for (int i = 0; i < 100 && !window.isExposed(); ++i) processEventsFor(20);
  }
  QObject* load(const QByteArray& source) {
    QQmlComponent component(&engine);
    component.setData(source, QUrl(QStringLiteral("qrc:/call_screens_test.qml")));
    if (!component.isReady()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    QObject* object =
        component.createWithInitialProperties({{QStringLiteral("parent"), QVariant::fromValue(window.contentItem())}});
    EXPECT_NE(object, nullptr) << component.errorString().toStdString();
    if (object) object->setParent(window.contentItem());
    return object;
  }
  template <typename T = QQuickItem>
  T* find(const char* name) const {
    return window.contentItem()->findChild<T*>(QString::fromLatin1(name));
  }
  QString text(const char* name) const {
    QQuickItem* item = find(name);
    return item ? item->property("text").toString() : QStringLiteral("<none>");
  }
  void shot(const QString& name) {
    processEventsFor(150);
    QImage image = window.grabWindow();
    if (!onScreen()) return;
    const QString folder = QStringLiteral(UI_SHOTS_DIR);
    QDir().mkpath(folder);
    image.save(QDir(folder).filePath(name + QStringLiteral(".png")));
  }
  void key(int key, bool release = false, bool autoRepeat = false) {
    QKeyEvent event(release ? QEvent::KeyRelease : QEvent::KeyPress, key, Qt::NoModifier, QStringLiteral(" "),
                    autoRepeat);
    QGuiApplication::sendEvent(&window, &event);
  }
  QQmlEngine engine;
  QQuickWindow window;
};

const QByteArray kStackPage = R"(
  import QtQuick
  import QtQuick.Controls
  import Brindamel.Widgets
  import Brindamel.Screens.Calls
  Item {
    anchors.fill: parent
    property alias view: view
    StackView { id: view; anchors.fill: parent; initialItem: Page { objectName: "home" } }
    function ring(caller, id, video) { CallRoutes.ring(view, caller, id, video, false) }
    function reopenWith(key, id) { CallRoutes._pushCall(view, { conversationId: key, conversationName: key,
        peer: key, isVideo: false, incoming: false, autoAccept: false, callId: id, reattach: true }) }
  })";

// Installs a fake backend for the pages made while it lives and keeps a look at it.
struct FakeBackends {
  FakeCallBackend* last = nullptr;
  std::function<void(FakeCallBackend&)> prepare;
  FakeBackends() {
    CallScreenViewModel::setBackendFactoryForTesting([this] {
      auto backend = std::make_unique<FakeCallBackend>();
      last = backend.get();
      if (prepare) prepare(*backend);
      return backend;
    });
  }
  ~FakeBackends() { CallScreenViewModel::setBackendFactoryForTesting({}); }
};

TEST(CallScreensViewTest, RingingRefusesBackThenAnswersAndMinimisesWithoutHangingUp) {
  FakeBackends backends;
  FakeCall call;
  backends.prepare = [&](FakeCallBackend& b) { b.nextCall = &call; };
  Shell shell;
  QObject* root = shell.load(kStackPage);
  auto* view = root->property("view").value<QQuickItem*>();
  QMetaObject::invokeMethod(root, "ring", Q_ARG(QVariant, QStringLiteral("Ana <b>Souza</b>")),
                            Q_ARG(QVariant, QStringLiteral("call_1")), Q_ARG(QVariant, true));
  processEventsFor(50);
  ASSERT_EQ(view->property("depth").toInt(), 2);
  EXPECT_EQ(shell.text("callStatus"), QStringLiteral("Chamada de vídeo recebida…"));
  // Outside names are drawn as plain text, markup and all.
  QQuickItem* title = shell.find("callTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->property("textFormat").toInt(), 0 /* Text.PlainText */);
  EXPECT_EQ(shell.text("bigAvatarInitial"), QStringLiteral("A"));
  for (const char* name : {"declineButton", "voiceOnlyButton", "answerButton"}) {
    QQuickItem* button = shell.find(name);
    ASSERT_NE(button, nullptr) << name;
    EXPECT_TRUE(button->isVisible()) << name;
  }
  shell.shot(QStringLiteral("call-ringing"));

  shell.key(Qt::Key_Escape);
  processEventsFor(20);
  EXPECT_EQ(view->property("depth").toInt(), 2) << "back is refused while ringing";

  QObject* vm = shell.find("callScreen")->property("viewModel").value<QObject*>();
  ASSERT_NE(vm, nullptr);
  QMetaObject::invokeMethod(vm, "answer", Q_ARG(bool, true));
  processEventsFor(20);
  EXPECT_EQ(shell.text("callStatus"), QStringLiteral("Conectando…"));
  shell.key(Qt::Key_Escape);
  processEventsFor(20);
  EXPECT_EQ(view->property("depth").toInt(), 2) << "back is refused while connecting";

  call.set(MeshCallStatus::active);
  processEventsFor(20);
  EXPECT_EQ(shell.text("callStatus"), QStringLiteral("00:00"));
  FakeCallBackend* backend = backends.last;
  QStringList asked;
  backend->afterlife = &asked;
  QQuickItem* minimise = shell.find("minimiseButton");
  ASSERT_NE(minimise, nullptr);
  EXPECT_TRUE(minimise->isVisible());
  QMetaObject::invokeMethod(minimise, "clicked");
  (void)QTest::qWaitFor([&] { return view->property("depth").toInt() == 1 && asked.size() >= 3; }, 60000);
  EXPECT_EQ(view->property("depth").toInt(), 1);
  EXPECT_EQ(asked, QStringList({"attach", "accept 1", "detach"}));
}

TEST(CallScreensViewTest, ReopenedTwiceIsOnePageWithTheOwnPreview) {
  StageCall stage(MeshCallKind::direct, /*withCamera=*/true);
  stage.join(QStringLiteral("dev-ana"), QStringLiteral("Ana Souza"));
  FakeBackends backends;
  backends.prepare = [&](FakeCallBackend& b) { b.live = &stage.call(); };
  Shell shell;
  QObject* root = shell.load(kStackPage);
  auto* view = root->property("view").value<QQuickItem*>();
  for (int i = 0; i < 2; ++i) {
    QMetaObject::invokeMethod(root, "reopenWith", Q_ARG(QVariant, QStringLiteral("Ana Souza")),
                              Q_ARG(QVariant, QStringLiteral("call_9")));
    processEventsFor(50);
  }
  EXPECT_EQ(view->property("depth").toInt(), 2);
  // The stage is made in the background.
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell.find("directLayout") != nullptr; }, 30000));
  QQuickItem* direct = shell.find("directLayout");
  EXPECT_TRUE(direct->isVisible());
  EXPECT_EQ(shell.text("callStatus"), QStringLiteral("00:00"));
  shell.shot(QStringLiteral("call-direct-own-preview"));
}

const QByteArray kStage = R"(
  import QtQuick
  import Brindamel.Calls.Widgets
  Item {
    anchors.fill: parent
    property alias stage: stage
    property alias controls: controls
    property QtObject call
    CallStage { id: stage; anchors.fill: parent; anchors.bottomMargin: 120; call: parent.call }
    CallControls { id: controls; anchors.bottom: parent.bottom; anchors.horizontalCenter: parent.horizontalCenter;
                   width: parent.width; call: parent.call }
  })";

TEST(CallScreensViewTest, GridOfFiveWideAndTallAndTheCameraLimit) {
  StageCall stage(MeshCallKind::group, /*withCamera=*/false);
  const QStringList names = {"Ana", "Bruno", "~carla", "Davi"};
  for (int i = 0; i < names.size(); ++i) stage.join(QStringLiteral("dev-%1").arg(i), names[i]);
  stage.state(QStringLiteral("dev-1"), /*mic=*/false, /*radio=*/false);
  stage.state(QStringLiteral("dev-2"), /*mic=*/false, /*radio=*/true);

  struct Case {
    QSize size;
    int columns;
    int rows;
    const char* shot;
  };
  for (const Case& c : {Case{{1280, 720}, 3, 2, "stage-grid-5-wide"}, Case{{700, 1000}, 2, 3, "stage-grid-5-tall"}}) {
    Shell shell(c.size);
    QObject* root = shell.load(kStage);
    root->setProperty("call", QVariant::fromValue<QObject*>(&stage.call()));
    processEventsFor(50);
    auto* model = root->property("stage").value<QQuickItem*>()->property("model").value<CallStageModel*>();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->layout(), CallStageModel::Grid);
    EXPECT_EQ(model->count(), 5);
    EXPECT_EQ(model->columns(), c.columns);
    EXPECT_EQ(model->rows(), c.rows);
    QQuickItem* camera = shell.find("cameraButton");
    ASSERT_NE(camera, nullptr);
    EXPECT_TRUE(camera->isEnabled()) << "four others still allow the camera";
    shell.shot(QString::fromLatin1(c.shot));
    if (c.columns == 3) {
      QMetaObject::invokeMethod(shell.find("moreButton"), "tapped");
      processEventsFor(400);
      shell.shot(QStringLiteral("sheet-call-options"));
    }
  }

  // A fifth other: the camera may not be turned on.
  stage.join(QStringLiteral("dev-9"), QStringLiteral("Eva"));
  Shell shell;
  QObject* root = shell.load(kStage);
  root->setProperty("call", QVariant::fromValue<QObject*>(&stage.call()));
  processEventsFor(50);
  QQuickItem* camera = shell.find("cameraButton");
  ASSERT_NE(camera, nullptr);
  EXPECT_FALSE(camera->isEnabled());
}

TEST(CallScreensViewTest, AStageOpenedDuringAShareShowsTheScreenAtOnce) {
  StageCall stage(MeshCallKind::group, /*withCamera=*/false);
  stage.join(QStringLiteral("dev-0"), QStringLiteral("Ana"));
  stage.connect(QStringLiteral("dev-0"));
  stage.state(QStringLiteral("dev-0"), /*mic=*/true, /*radio=*/false, /*cam=*/false, /*screen=*/true);
  stage.screenArrives(QStringLiteral("dev-0"));
  const MeshParticipant* ana = stage.call().participant(QStringLiteral("dev-0"));
  ASSERT_TRUE(ana && ana->screenRenderer);

  // The page comes back while the share runs: the stage is made with the call already set.
  Shell shell;
  shell.engine.rootContext()->setContextProperty(QStringLiteral("sharingCall"), &stage.call());
  QObject* root = shell.load(R"(
    import QtQuick
    import Brindamel.Calls.Widgets
    Item { anchors.fill: parent; CallStage { anchors.fill: parent; call: sharingCall } })");
  ASSERT_NE(root, nullptr);
  processEventsFor(50);
  QQuickItem* screen = shell.find("spotlightScreen");
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(screen->isVisible());
  EXPECT_EQ(ana->screenRenderer->surface(), screen);
}

// The user's own tile is labelled "Você" but its circle carries the user's own initial and colour.
TEST(CallScreensViewTest, TheOwnTileDrawsTheOwnInitial) {
  StageCall stage(MeshCallKind::group, /*withCamera=*/false);
  stage.join(QStringLiteral("dev-0"), QStringLiteral("Bruno"));
  Shell shell;
  QObject* root = shell.load(kStage);
  auto* stageItem = root->property("stage").value<QQuickItem*>();
  stageItem->setProperty("ownName", QStringLiteral("Marina Lopes"));
  root->setProperty("call", QVariant::fromValue<QObject*>(&stage.call()));
  processEventsFor(50);
  QList<QQuickItem*> tiles;
  collect(shell.window.contentItem(), QStringLiteral("gridTile"), tiles);
  ASSERT_EQ(tiles.size(), 2);
  QMap<QString, QString> initialByLabel;
  for (QQuickItem* tile : tiles) {
    QList<QQuickItem*> initials;
    collect(tile, QStringLiteral("avatarInitial"), initials);
    ASSERT_EQ(initials.size(), 1);
    initialByLabel.insert(tile->property("name").toString(), initials.first()->property("text").toString());
  }
  EXPECT_EQ(initialByLabel.value(QStringLiteral("Você")), QStringLiteral("M"));
  EXPECT_EQ(initialByLabel.value(QStringLiteral("Bruno")), QStringLiteral("B"));
  shell.shot(QStringLiteral("stage-own-initial"));
}

TEST(CallScreensViewTest, ARowChangeUpdatesItsTileOnly) {
  StageCall stage(MeshCallKind::group, /*withCamera=*/false);
  stage.join(QStringLiteral("dev-0"), QStringLiteral("Ana"));
  stage.join(QStringLiteral("dev-1"), QStringLiteral("Bruno"));
  CallStageModel model;
  model.setCall(&stage.call());
  int inserted = 0;
  int reset = 0;
  QList<int> changedRows;
  QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++reset; });
  QObject::connect(&model, &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex& from, const QModelIndex&) { changedRows << from.row(); });
  QList<QList<int>> changedRoles;
  QObject::connect(&model, &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex&, const QModelIndex&, const QList<int>& roles) { changedRoles << roles; });
  stage.state(QStringLiteral("dev-1"), /*mic=*/false, /*radio=*/false);
  EXPECT_EQ(changedRows, QList<int>({2}));
  // Only the microphone's role: a tile told that everything changed rebinds its picture too.
  EXPECT_EQ(changedRoles, QList<QList<int>>({{CallStageModel::LiveMicRole}}));
  EXPECT_EQ(inserted, 0);
  EXPECT_EQ(reset, 0);
  EXPECT_FALSE(model.data(model.index(2), CallStageModel::LiveMicRole).toBool());
}

TEST(CallScreensViewTest, TheRolesOfATileThatChanged) {
  using Tile = CallStageModel::Tile;
  QObject renderer;
  const Tile base{QStringLiteral("dev-0"), QStringLiteral("Ana"), false, nullptr, false, true, false, false, false, 0.0, false};
  struct Case {
    const char* what;
    std::function<void(Tile&)> change;
    QList<int> roles;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Tile&) {}, {}},
      {"level", [](Tile& t) { t.level = 0.03; }, {CallStageModel::LevelRole}},
      {"speaking", [](Tile& t) { t.level = 0.3; t.speaking = true; },
       {CallStageModel::SpeakingRole, CallStageModel::LevelRole}},
      {"camera", [&](Tile& t) { t.hasVideo = true; t.renderer = &renderer; },
       {CallStageModel::HasVideoRole, CallStageModel::RendererRole}},
      {"link", [](Tile& t) { t.connecting = true; t.viaRelay = true; },
       {CallStageModel::ConnectingRole, CallStageModel::ViaRelayRole}},
  };
  for (const Case& c : cases) {
    Tile after = base;
    c.change(after);
    EXPECT_EQ(CallStageModel::changedRoles(base, after), c.roles) << c.what;
  }
}

// Tiles are made once per person, and a picture only for a tile that shows a camera: a call's
// changes update the tiles that exist.
TEST(CallScreensViewTest, TilesAreMadeOnceAndPicturesOnlyForCameras) {
  StageCall stage(MeshCallKind::group, /*withCamera=*/false);
  for (int i = 0; i < 3; ++i) {
    stage.join(QStringLiteral("dev-%1").arg(i), QStringLiteral("P%1").arg(i));
    stage.connect(QStringLiteral("dev-%1").arg(i));
  }
  Shell shell;
  QObject* root = shell.load(kStage);
  root->setProperty("call", QVariant::fromValue<QObject*>(&stage.call()));
  const auto named = [&](const char* name) {
    QList<QQuickItem*> found;
    collect(shell.window.contentItem(), QString::fromLatin1(name), found);
    return found;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return named("gridTile").size() == 4; }, 30000));
  const QList<QQuickItem*> tiles = named("gridTile");
  QList<QPointer<QQuickItem>> kept;
  for (QQuickItem* tile : tiles) kept << tile;
  EXPECT_TRUE(named("tileVideo").isEmpty()) << "a voice call's tiles make no video outputs";

  stage.state(QStringLiteral("dev-1"), /*mic=*/false, /*radio=*/false);
  stage.cameraArrives(QStringLiteral("dev-1"));
  stage.state(QStringLiteral("dev-1"), /*mic=*/true, /*radio=*/false, /*cam=*/true);
  processEventsFor(50);
  const QList<QQuickItem*> outputs = named("tileVideo");
  ASSERT_EQ(outputs.size(), 1);
  const MeshParticipant* p1 = stage.call().participant(QStringLiteral("dev-1"));
  ASSERT_TRUE(p1 && p1->camRenderer);
  EXPECT_EQ(p1->camRenderer->surface(), outputs.front());
  EXPECT_EQ(named("gridTile"), tiles) << "no tile was made again";
  for (const auto& tile : kept) EXPECT_FALSE(tile.isNull());

  // The camera's link goes down: its last picture stays, and says the link is reconnecting.
  const auto reconnecting = [&] {
    const QList<QQuickItem*> labels = named("tileReconnecting");
    return std::count_if(labels.begin(), labels.end(), [](QQuickItem* label) { return label->isVisible(); });
  };
  EXPECT_EQ(reconnecting(), 0);
  stage.linkState(QStringLiteral("dev-1"), webrtc::PeerConnectionState::disconnected);
  EXPECT_TRUE(QTest::qWaitFor([&] { return reconnecting() == 1; }, 10000));
  stage.connect(QStringLiteral("dev-1"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return reconnecting() == 0; }, 10000));

  stage.state(QStringLiteral("dev-1"), /*mic=*/true, /*radio=*/false, /*cam=*/false);
  processEventsFor(50);
  EXPECT_TRUE(named("tileVideo").isEmpty());
  EXPECT_EQ(named("gridTile"), tiles);
}

// An I420 picture of `size` whose left half is `left` and right half `right`, in the BT.601
// limited range cameras deliver.
QVideoFrame twoColourFrame(QSize size, QColor left, QColor right,
                           QVideoFrameFormat::PixelFormat format = QVideoFrameFormat::Format_YUV420P) {
  QVideoFrame frame(QVideoFrameFormat(size, format));
  if (!frame.map(QVideoFrame::WriteOnly)) return {};
  struct Yuv {
    int y, u, v;
  };
  const auto yuvOf = [](QColor c) {
    const double r = c.redF(), g = c.greenF(), b = c.blueF();
    return Yuv{int(std::lround(16 + 65.481 * r + 128.553 * g + 24.966 * b)),
               int(std::lround(128 - 37.797 * r - 74.203 * g + 112.0 * b)),
               int(std::lround(128 + 112.0 * r - 93.786 * g - 18.214 * b))};
  };
  const Yuv a = yuvOf(left), b = yuvOf(right);
  const int uPlane = format == QVideoFrameFormat::Format_YV12 ? 2 : 1;
  for (int y = 0; y < size.height(); ++y) {
    for (int x = 0; x < size.width(); ++x) frame.bits(0)[y * frame.bytesPerLine(0) + x] = uchar(x < size.width() / 2 ? a.y : b.y);
  }
  // The toolkit lays odd sizes' chroma planes out rounded down.
  const int chromaRows = frame.mappedBytes(uPlane) / frame.bytesPerLine(uPlane);
  const int chromaColumns = std::min(frame.bytesPerLine(uPlane), (size.width() + 1) / 2);
  for (int y = 0; y < chromaRows; ++y) {
    for (int x = 0; x < chromaColumns; ++x) {
      const Yuv& c = 2 * x < size.width() / 2 ? a : b;
      frame.bits(uPlane)[y * frame.bytesPerLine(uPlane) + x] = uchar(c.u);
      frame.bits(3 - uPlane)[y * frame.bytesPerLine(3 - uPlane) + x] = uchar(c.v);
    }
  }
  frame.unmap();
  return frame;
}

bool closeTo(QRgb pixel, QColor expected, int tolerance = 6) {
  return std::abs(qRed(pixel) - expected.red()) <= tolerance && std::abs(qGreen(pixel) - expected.green()) <= tolerance &&
         std::abs(qBlue(pixel) - expected.blue()) <= tolerance;
}

QString rgbText(QRgb pixel) {
  return QStringLiteral("(%1, %2, %3)").arg(qRed(pixel)).arg(qGreen(pixel)).arg(qBlue(pixel));
}

TEST(CallVideoTest, FramesBecomeTheirColours) {
  struct Case {
    const char* what;
    QVideoFrame frame;
    QColor left, right;
  };
  const QColor red(255, 0, 0), blue(0, 0, 255), green(0, 255, 0), white(255, 255, 255), black(0, 0, 0),
      grey(128, 128, 128);
  const std::vector<Case> cases = {
      {"black and white", twoColourFrame({8, 4}, black, white), black, white},
      {"red and blue", twoColourFrame({8, 4}, red, blue), red, blue},
      {"green and grey", twoColourFrame({8, 4}, green, grey), green, grey},
      {"odd size", twoColourFrame({7, 3}, red, blue), red, blue},
      {"planes swapped (YV12)", twoColourFrame({8, 4}, blue, red, QVideoFrameFormat::Format_YV12), blue, red},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QImage image = CallVideo::imageOf(c.frame);
    ASSERT_EQ(image.size(), c.frame.size());
    const QRgb leftPixel = image.pixel(0, image.height() - 1);
    const QRgb rightPixel = image.pixel(image.width() - 1, 0);
    EXPECT_TRUE(closeTo(leftPixel, c.left)) << rgbText(leftPixel).toStdString();
    EXPECT_TRUE(closeTo(rightPixel, c.right)) << rgbText(rightPixel).toStdString();
    EXPECT_EQ(qAlpha(leftPixel), 255);
  }

  // Reduced: each pixel the mean of its block, the halves' colours kept.
  for (int reduction : {2, 4}) {
    SCOPED_TRACE(reduction);
    const QImage reduced = CallVideo::imageOf(twoColourFrame({16, 9}, red, blue), reduction);
    ASSERT_EQ(reduced.size(), QSize(16 / reduction, 9 / reduction));
    EXPECT_TRUE(closeTo(reduced.pixel(0, reduced.height() - 1), red)) << rgbText(reduced.pixel(0, 0)).toStdString();
    EXPECT_TRUE(closeTo(reduced.pixel(reduced.width() - 1, 0), blue)) << rgbText(reduced.pixel(reduced.width() - 1, 0)).toStdString();
  }
  EXPECT_TRUE(CallVideo::imageOf(twoColourFrame({3, 3}, red, blue), 4).isNull()) << "smaller than one block";
  EXPECT_TRUE(CallVideo::imageOf(twoColourFrame({8, 8}, red, blue), 3).isNull());

  // A stream that states full range and BT.709: its white is Y 255, its red another mix.
  QVideoFrameFormat format({4, 2}, QVideoFrameFormat::Format_YUV420P);
  format.setColorRange(QVideoFrameFormat::ColorRange_Full);
  format.setColorSpace(QVideoFrameFormat::ColorSpace_BT709);
  QVideoFrame full(format);
  ASSERT_TRUE(full.map(QVideoFrame::WriteOnly));
  std::memset(full.bits(0), 255, std::size_t(full.mappedBytes(0)));
  std::memset(full.bits(1), 128, std::size_t(full.mappedBytes(1)));
  std::memset(full.bits(2), 128, std::size_t(full.mappedBytes(2)));
  full.bits(0)[0] = 54;  // BT.709 red: Y 0.2126, Cb -0.1146, Cr 0.5 of full scale
  full.bits(1)[0] = 99;
  full.bits(2)[0] = 255;
  full.unmap();
  const QImage fullImage = CallVideo::imageOf(full);
  ASSERT_FALSE(fullImage.isNull());
  EXPECT_TRUE(closeTo(fullImage.pixel(3, 1), white, 1)) << rgbText(fullImage.pixel(3, 1)).toStdString();
  EXPECT_TRUE(closeTo(fullImage.pixel(0, 0), red, 8)) << rgbText(fullImage.pixel(0, 0)).toStdString();

  // Only the planar formats the media stack delivers are read.
  QVideoFrame other(QVideoFrameFormat({4, 4}, QVideoFrameFormat::Format_ARGB8888));
  EXPECT_TRUE(CallVideo::imageOf(other).isNull());
  EXPECT_TRUE(CallVideo::imageOf(QVideoFrame()).isNull());
}

TEST(CallVideoTest, PicturesKeepTheirShape) {
  struct Case {
    const char* what;
    QSizeF item;
    QSize picture;
    CallVideo::FillMode mode;
    QRectF target, source;
  };
  using V = CallVideo;
  const std::vector<Case> cases = {
      {"fit, wide item", {400, 100}, {160, 120}, V::PreserveAspectFit, {133.333, 0, 133.333, 100}, {0, 0, 160, 120}},
      {"fit, tall item", {100, 400}, {160, 120}, V::PreserveAspectFit, {0, 162.5, 100, 75}, {0, 0, 160, 120}},
      {"fit, same shape", {320, 240}, {160, 120}, V::PreserveAspectFit, {0, 0, 320, 240}, {0, 0, 160, 120}},
      {"crop, tall item", {110, 160}, {160, 120}, V::PreserveAspectCrop, {0, 0, 110, 160}, {38.75, 0, 82.5, 120}},
      {"crop, wide item", {400, 100}, {160, 120}, V::PreserveAspectCrop, {0, 0, 400, 100}, {0, 40, 160, 40}},
      {"no picture", {400, 100}, {}, V::PreserveAspectFit, {}, {}},
      {"no room", {0, 100}, {160, 120}, V::PreserveAspectCrop, {}, {}},
  };
  const auto same = [](QRectF a, QRectF b) {
    return std::abs(a.x() - b.x()) < 0.01 && std::abs(a.y() - b.y()) < 0.01 && std::abs(a.width() - b.width()) < 0.01 &&
           std::abs(a.height() - b.height()) < 0.01;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CallVideo::Placement placement = CallVideo::placementOf(c.item, c.picture, c.mode);
    EXPECT_TRUE(same(placement.target, c.target));
    EXPECT_TRUE(same(placement.source, c.source));
  }

  // A picture shown at half its size or less is converted smaller, never below what is shown.
  struct Reduction {
    const char* what;
    QSizeF shown;
    QSize picture;
    CallVideo::FillMode mode;
    int reduction;
  };
  const std::vector<Reduction> reductions = {
      {"full size", {1280, 720}, {1280, 720}, V::PreserveAspectFit, 1},
      {"a little smaller", {700, 400}, {1280, 720}, V::PreserveAspectFit, 1},
      {"a grid tile", {630, 354}, {1280, 720}, V::PreserveAspectFit, 2},
      {"a strip tile", {188, 117}, {1280, 720}, V::PreserveAspectCrop, 4},
      {"the own preview, cropped", {110, 160}, {1280, 720}, V::PreserveAspectCrop, 4},
      {"the own preview, cropped, tall", {220, 320}, {1280, 720}, V::PreserveAspectCrop, 2},
      {"small picture", {1, 1}, {3, 3}, V::PreserveAspectFit, 2},
      {"one pixel", {0.2, 0.2}, {1, 1}, V::PreserveAspectFit, 1},
      {"no room", {0, 0}, {1280, 720}, V::PreserveAspectFit, 1},
  };
  for (const Reduction& r : reductions) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(CallVideo::reductionFor(r.picture, r.shown, r.mode), r.reduction);
  }
}

// Every conversion a video item started has ended and told its item (the watcher's signal is
// delivered on the UI thread): what the item shows then is all it will show.
void conversionsSettled() {
  QThreadPool::globalInstance()->waitForDone();
  QCoreApplication::sendPostedEvents();
}

// A frame that comes while another is converted takes the waiting place of any earlier one: the
// item never holds more than the frame in conversion and the latest after it.
TEST(CallVideoTest, OnlyTheLatestFrameWaits) {
  CallVideo video;
  int ready = 0;
  QObject::connect(&video, &CallVideo::frameReady, &video, [&] { ++ready; });
  const QColor red(255, 0, 0), blue(0, 0, 255), green(0, 255, 0);
  for (int i = 0; i < 50; ++i) video.showFrame(twoColourFrame({64, 48}, red, red));
  video.showFrame(twoColourFrame({32, 16}, green, blue));
  ASSERT_TRUE(QTest::qWaitFor([&] { return video.frameSize() == QSize(32, 16); }, 30000));
  conversionsSettled();
  EXPECT_LE(ready, 2) << "the first frame, then the latest";
  EXPECT_TRUE(video.hasFrame());

  // Hidden, it converts nothing; shown again, its latest frame.
  video.setVisible(false);
  video.showFrame(twoColourFrame({64, 48}, red, red));
  video.showFrame(twoColourFrame({16, 16}, blue, blue));
  conversionsSettled();
  EXPECT_EQ(video.frameSize(), QSize(32, 16));
  const int readyWhileHidden = ready;
  video.setVisible(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return video.frameSize() == QSize(16, 16); }, 30000));
  EXPECT_EQ(ready, readyWhileHidden + 1);

  // Cleared: a conversion under way when it was cleared draws nothing.
  video.showFrame(twoColourFrame({64, 48}, red, red));
  video.clearFrame();
  EXPECT_FALSE(video.hasFrame());
  conversionsSettled();
  EXPECT_FALSE(video.hasFrame());
}

// Call video is drawn by the window's own renderer: no toolkit video sink exists, whose GL context
// the UI thread would wait for. The peer's picture keeps its shape; the own camera is a mirror;
// the camera turned off leaves the avatar.
TEST(CallScreensViewTest, CallVideoIsDrawnWithoutAVideoSink) {
  StageCall stage(MeshCallKind::direct, /*withCamera=*/true);
  stage.join(QStringLiteral("dev-ana"), QStringLiteral("Ana Souza"));
  stage.connect(QStringLiteral("dev-ana"));
  const std::shared_ptr<FakeMediaTrack> camera = stage.cameraArrives(QStringLiteral("dev-ana"), 120);
  stage.state(QStringLiteral("dev-ana"), /*mic=*/true, /*radio=*/false, /*cam=*/true);
  ASSERT_TRUE(camera);
  Shell shell;
  QObject* root = shell.load(kStage);
  root->setProperty("call", QVariant::fromValue<QObject*>(&stage.call()));
  const auto videos = [&] {
    QList<QQuickItem*> found;
    collect(shell.window.contentItem(), QStringLiteral("tileVideo"), found);
    return found;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return videos().size() == 2; }, 30000));
  webrtc::VideoRenderer& own = stage.call().localRenderer();
  ASSERT_TRUE(own.source());
  ASSERT_EQ(camera->renderers.size(), 1u);
  const QColor red(255, 0, 0), blue(0, 0, 255), green(0, 255, 0), yellow(255, 255, 0);
  // A few frames each, as a stream brings them.
  for (int i = 0; i < 3; ++i) {
    camera->renderers.front()->presentFrame(twoColourFrame({160, 120}, red, blue));
    own.presentFrame(twoColourFrame({160, 120}, green, yellow));
    processEventsFor(20);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const QList<QQuickItem*> items = videos();
    return std::all_of(items.begin(), items.end(), [](QQuickItem* v) { return v->property("hasFrame").toBool(); });
  }, 30000));

  std::vector<QVideoSink*> sinks;
  std::function<void(QQuickItem*)> findSinks = [&](QQuickItem* item) {
    for (QVideoSink* sink : item->findChildren<QVideoSink*>()) sinks.push_back(sink);
    for (QQuickItem* child : item->childItems()) findSinks(child);
  };
  findSinks(shell.window.contentItem());
  EXPECT_TRUE(sinks.empty()) << sinks.size() << " video sinks on the stage";

  if (onScreen()) {
    processEventsFor(200);
    const QImage shot = shell.window.grabWindow().convertToFormat(QImage::Format_RGB32);
    const qreal dpr = shell.window.effectiveDevicePixelRatio();
    QQuickItem* peer = nullptr;
    QQuickItem* mine = nullptr;
    for (QQuickItem* v : videos()) (v->property("mirrored").toBool() ? mine : peer) = v;
    ASSERT_TRUE(peer && mine);
    const auto at = [&](QQuickItem* item, qreal x, qreal y) {
      const QPointF p = item->mapToScene(QPointF(x, y)) * dpr;
      return shot.pixel(int(p.x()), int(p.y()));
    };
    // The peer's 4:3 picture fills the page's height, centred, the page's colour beside it.
    const qreal shown = peer->height() * 4 / 3;
    const qreal left = (peer->width() - shown) / 2;
    EXPECT_TRUE(closeTo(at(peer, left + shown * 0.25, peer->height() / 2), red)) << rgbText(at(peer, left + shown * 0.25, peer->height() / 2)).toStdString();
    EXPECT_TRUE(closeTo(at(peer, left + shown * 0.75, peer->height() / 2), blue)) << rgbText(at(peer, left + shown * 0.75, peer->height() / 2)).toStdString();
    EXPECT_FALSE(closeTo(at(peer, left / 2, peer->height() / 2), red, 40));
    EXPECT_FALSE(closeTo(at(peer, left / 2, peer->height() / 2), blue, 40));
    // The own picture, in a mirror: its right half on the left.
    EXPECT_TRUE(closeTo(at(mine, mine->width() * 0.2, mine->height() / 2), yellow)) << rgbText(at(mine, mine->width() * 0.2, mine->height() / 2)).toStdString();
    EXPECT_TRUE(closeTo(at(mine, mine->width() * 0.8, mine->height() / 2), green)) << rgbText(at(mine, mine->width() * 0.8, mine->height() / 2)).toStdString();
  }
  shell.shot(QStringLiteral("call-direct-video"));

  // The peer turns the camera off: the picture goes and the avatar is back.
  stage.state(QStringLiteral("dev-ana"), /*mic=*/true, /*radio=*/false, /*cam=*/false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return videos().size() == 1; }, 30000));
  shell.shot(QStringLiteral("call-direct-peer-camera-off"));
}

TEST(CallScreensViewTest, SpaceBarTalksOnlyWhileHeld) {
  StageCall stage(MeshCallKind::group, /*withCamera=*/false);
  stage.call().setRadioMode(true);
  Shell shell;
  QObject* root = shell.load(kStage);
  root->setProperty("call", QVariant::fromValue<QObject*>(&stage.call()));
  processEventsFor(50);
  QQuickItem* talk = shell.find("pushToTalkButton");
  ASSERT_NE(talk, nullptr);
  EXPECT_TRUE(talk->hasActiveFocus());
  EXPECT_EQ(shell.find("micButton")->isVisible(), false);
  EXPECT_EQ(shell.text("talkText"), QStringLiteral("Segure"));

  shell.key(Qt::Key_Space);
  EXPECT_TRUE(stage.call().talking());
  shell.key(Qt::Key_Space, /*release=*/true, /*autoRepeat=*/true);
  shell.key(Qt::Key_Space, /*release=*/false, /*autoRepeat=*/true);
  EXPECT_TRUE(stage.call().talking()) << "repeats change nothing";
  processEventsFor(20);
  EXPECT_EQ(shell.text("talkText"), QStringLiteral("Falando"));
  shell.shot(QStringLiteral("controls-radio-talking"));
  shell.key(Qt::Key_Space, /*release=*/true);
  EXPECT_FALSE(stage.call().talking());

  // Held while the button goes away (radio mode off, page closed): the talk stops after the frame.
  shell.key(Qt::Key_Space);
  ASSERT_TRUE(stage.call().talking());
  delete root;
  processEventsFor(50);
  EXPECT_FALSE(stage.call().talking());
}

TEST(CallScreensViewTest, GroupRingPageRefusesBackUntilAnswered) {
  Shell shell;
  QObject* root = shell.load(R"(
    import QtQuick
    import QtQuick.Controls
    import Brindamel.Screens.Calls
    Item {
      anchors.fill: parent
      property alias view: view
      StackView { id: view; anchors.fill: parent; initialItem: Page { objectName: "home" } }
      function ring() { CallRoutes.ringGroup(view, "Bruno <img src='x'>", "ring_1", "g1", false) }
    })");
  auto* view = root->property("view").value<QQuickItem*>();
  QMetaObject::invokeMethod(root, "ring");
  processEventsFor(50);
  ASSERT_EQ(view->property("depth").toInt(), 2);
  EXPECT_EQ(shell.text("ringGroupName"), QStringLiteral("Grupo"));
  EXPECT_EQ(shell.text("ringLine"), QStringLiteral("Bruno <img src='x'> está chamando você para a sala de voz"));
  EXPECT_EQ(shell.find("ringLine")->property("textFormat").toInt(), 0 /* Text.PlainText */);
  shell.shot(QStringLiteral("group-ring"));
  shell.key(Qt::Key_Escape);
  processEventsFor(20);
  EXPECT_EQ(view->property("depth").toInt(), 2) << "back is refused while it rings";
}

TEST(CallScreensViewTest, RingSheetHoldsRecentRingsAndCountsTheChosen) {
  Shell shell;
  QObject* root = shell.load(R"(
    import QtQuick
    import Brindamel.Screens.Calls
    Item {
      id: host
      anchors.fill: parent
      property var chosen: []
      RingSheet { id: sheet; onChosen: function(accounts) { host.chosen = accounts } }
      function show() {
        sheet.show([{ account: "k2", name: "Ana", recentlyRung: false },
                    { account: "k1", name: "bruno", recentlyRung: true },
                    { account: "k3", name: "~carla", recentlyRung: false }])
      }
      function tick(account) { sheet.toggle(account) }
    })");
  QMetaObject::invokeMethod(root, "show");
  processEventsFor(400);
  QQuickItem* confirm = shell.find("ringConfirm");
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->property("text").toString(), QStringLiteral("Escolha quem chamar"));
  EXPECT_FALSE(confirm->isEnabled());
  QList<QQuickItem*> entries;
  collect(shell.window.contentItem(), QStringLiteral("ringEntry"), entries);
  ASSERT_EQ(entries.size(), 3);
  int disabled = 0;
  for (QQuickItem* entry : entries) disabled += entry->isEnabled() ? 0 : 1;
  EXPECT_EQ(disabled, 1);
  QMetaObject::invokeMethod(root, "tick", Q_ARG(QVariant, QStringLiteral("k3")));
  QMetaObject::invokeMethod(root, "tick", Q_ARG(QVariant, QStringLiteral("k2")));
  processEventsFor(50);
  EXPECT_EQ(confirm->property("text").toString(), QStringLiteral("Chamar (2)"));
  shell.shot(QStringLiteral("sheet-ring"));
  QMetaObject::invokeMethod(confirm, "clicked");
  (void)QTest::qWaitFor([&] { return !root->property("chosen").toStringList().isEmpty(); }, 60000);
  EXPECT_EQ(root->property("chosen").toStringList(), QStringList({"k3", "k2"}));
}

TEST(CallScreensViewTest, OneCallAtATimeGoesOnOnlyAfterSwitch) {
  Shell shell;
  QObject* root = shell.load(R"(
    import QtQuick
    import QtQuick.Controls
    import Brindamel.Screens.Calls
    Item {
      id: host
      anchors.fill: parent
      property int proceeded: 0
      StackView { id: view; anchors.fill: parent; initialItem: Page { objectName: "home" } }
      function ask() { CallRoutes._askSwitch(view, function() { host.proceeded += 1 }) }
    })");
  auto dialog = [&] {
    QList<QObject*> found = shell.window.contentItem()->findChildren<QObject*>(QStringLiteral("switchCallDialog"));
    for (QObject* d : found) {
      if (d->property("visible").toBool()) return d;
    }
    return static_cast<QObject*>(nullptr);
  };
  auto button = [&](const char* name) {
    QList<QQuickItem*> found;
    collect(shell.window.contentItem(), QString::fromLatin1(name), found);
    return found.isEmpty() ? nullptr : found.last();
  };
  struct Case {
    const char* answer;  // the button, or null to dismiss with Escape
    int proceeded;
  };
  for (const Case& c : {Case{"switchCancel", 0}, Case{nullptr, 0}, Case{"switchConfirm", 1}}) {
    root->setProperty("proceeded", 0);
    QMetaObject::invokeMethod(root, "ask");
    processEventsFor(300);
    QObject* open = dialog();
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->property("title").toString(), QStringLiteral("Sair da chamada atual?"));
    if (c.answer) {
      QQuickItem* b = button(c.answer);
      ASSERT_NE(b, nullptr) << c.answer;
      QMetaObject::invokeMethod(b, "clicked");
    } else {
      shell.shot(QStringLiteral("dialog-one-call-at-a-time"));
      QMetaObject::invokeMethod(open, "close");
    }
    processEventsFor(300);
    (void)QTest::qWaitFor([&] { return root->property("proceeded").toInt() == c.proceeded; }, 60000);
    EXPECT_EQ(root->property("proceeded").toInt(), c.proceeded) << (c.answer ? c.answer : "dismissed");
  }
}

// The sheets the controls and the stage make on first use act on their own call: a sheet whose
// handle bound to itself shows nothing and changes nothing.
TEST(CallScreensViewTest, TheControlsSheetsActOnTheirCall) {
  StageCall stage(MeshCallKind::direct, /*withCamera=*/false);
  stage.join(QStringLiteral("dev-ana"), QStringLiteral("Ana Souza"));
  Shell shell;
  QObject* root = shell.load(kStage);
  root->setProperty("call", QVariant::fromValue<QObject*>(&stage.call()));
  auto* controls = root->property("controls").value<QQuickItem*>();
  ASSERT_NE(controls, nullptr);
  auto* stageItem = root->property("stage").value<QQuickItem*>();
  ASSERT_NE(stageItem, nullptr);
  QMetaObject::invokeMethod(controls, "openOptions");
  QMetaObject::invokeMethod(controls, "startScreenShare");
  QMetaObject::invokeMethod(stageItem, "openQuality", Q_ARG(QVariant, QStringLiteral("dev-ana")), Q_ARG(QVariant, 0));
  processEventsFor(50);
  for (const char* type : {"CallOptionsSheet", "ScreenShareFlow", "ReceiveQualitySheet"}) {
    SCOPED_TRACE(type);
    QObject* sheet = nullptr;
    for (QObject* o : controls->findChildren<QObject*>() + stageItem->findChildren<QObject*>()) {
      if (QString::fromLatin1(o->metaObject()->className()).startsWith(QLatin1String(type))) sheet = o;
    }
    ASSERT_NE(sheet, nullptr);
    auto* handle = sheet->property("handle").value<QObject*>();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->property("call").value<QObject*>(), &stage.call());
  }
}

TEST(CallScreensViewTest, ASharedScreenTakesTheSpotlightAndGivesItBack) {
  StageCall stage(MeshCallKind::direct, /*withCamera=*/false);
  stage.join(QStringLiteral("dev-ana"), QStringLiteral("Ana Souza"));
  stage.connect(QStringLiteral("dev-ana"));
  Shell shell;
  QObject* root = shell.load(kStage);
  root->setProperty("call", QVariant::fromValue<QObject*>(&stage.call()));
  processEventsFor(50);
  auto* model = root->property("stage").value<QQuickItem*>()->property("model").value<CallStageModel*>();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->layout(), CallStageModel::Direct);
  EXPECT_FALSE(model->data(model->index(1), CallStageModel::ConnectingRole).toBool());

  stage.screenArrives(QStringLiteral("dev-ana"));
  stage.state(QStringLiteral("dev-ana"), /*mic=*/true, /*radio=*/false, /*cam=*/false, /*screen=*/true);
  EXPECT_EQ(model->layout(), CallStageModel::Spotlight);
  EXPECT_EQ(model->sharerName(), QStringLiteral("Ana Souza"));
  EXPECT_TRUE(model->stripOnRight());
  shell.shot(QStringLiteral("stage-spotlight"));

  stage.state(QStringLiteral("dev-ana"), /*mic=*/true, /*radio=*/false, /*cam=*/false, /*screen=*/false);
  EXPECT_EQ(model->layout(), CallStageModel::Direct);
}

// The call's sheets and questions open over dark pages: the veil around them must darken the
// page. The dark style's own veil is light and washes the call out.
TEST(CallScreensViewTest, SheetsAndQuestionsDarkenThePageBehind) {
  const struct {
    const char* name;
    const char* popup;
    const char* open;
  } cases[] = {
      {"options", "CallOptionsSheet { id: popup; handle: CallHandle {} }", "popup.open()"},
      {"receive quality", "ReceiveQualitySheet { id: popup; handle: CallHandle {} }", "popup.open(\"dev-ana\", 0)"},
      {"screen share", "ScreenShareFlow { id: popup; handle: CallHandle {} }", "popup.start()"},
      {"ring", "RingSheet { id: popup }", "popup.show([])"},
      {"switch", "SwitchCallDialog { id: popup }", "popup.open()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell({800, 600});
    const QByteArray source = QByteArray(R"(
      import QtQuick
      import Brindamel.Calls.Widgets
      import Brindamel.Screens.Calls
      Rectangle {
        anchors.fill: parent
        color: "#808080"
        )") + c.popup + R"(
        function show() { )" + c.open + R"( }
      })";
    QObject* root = shell.load(source);
    ASSERT_NE(root, nullptr);
    processEventsFor(50);
    QMetaObject::invokeMethod(root, "show");
    // A corner that no sheet or dialog covers; the veil fades in, later on a busy machine.
    QColor veiled;
    (void)QTest::qWaitFor(
        [&] {
          veiled = shell.window.grabWindow().pixelColor(4, 4);
          return veiled.lightness() < 0x80;
        },
        60000);
    EXPECT_LT(veiled.lightness(), 0x80) << veiled.name().toStdString();
  }
}

// The icons whose colour carries a meaning (the green lock of "Cifrada de ponta a ponta", the
// red muted microphone of a tile, the equaliser of the room strip and bar) are drawn in the colour asked for and nothing else: a
// font's emoji keeps its own colours.
TEST(CallScreensViewTest, MeaningfulIconsTakeTheirColour) {
  for (const char* role : {"lock", "equaliser", "mic", "micOff", "micOutline"}) {
    SCOPED_TRACE(role);
    Shell shell({120, 120});
    QObject* root = shell.load(QByteArray(R"(
      import QtQuick
      import Brindamel.Calls.Widgets
      Rectangle {
        anchors.fill: parent
        color: "black"
        CallIcon { x: 20; y: 20; size: 40; color: "#00FF00"; role: ")") + role + R"(" }
      })");
    ASSERT_NE(root, nullptr);
    processEventsFor(100);
    const QImage image = shell.window.grabWindow();
    int inked = 0, foreign = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.green() > 128) ++inked;
        if (c.red() > 40 || c.blue() > 40) ++foreign;
      }
    }
    EXPECT_GT(inked, 60);
    EXPECT_EQ(foreign, 0);
  }
}

// The ring sheet stands on the window's bottom edge: its bottom corners are square, so the
// page does not show through them.
TEST(CallScreensViewTest, RingSheetSitsFlatOnTheBottomEdge) {
  Shell shell({800, 600});
  QObject* root = shell.load(R"(
    import QtQuick
    import Brindamel.Screens.Calls
    Rectangle {
      anchors.fill: parent
      color: "#808080"
      RingSheet { id: popup }
      function show() { popup.show([]) }
    })");
  ASSERT_NE(root, nullptr);
  processEventsFor(50);
  QMetaObject::invokeMethod(root, "show");
  // The sheet slides in; on a busy machine it may still be on its way.
  QImage image;
  (void)QTest::qWaitFor(
      [&] {
        image = shell.window.grabWindow();
        return image.pixelColor(1, image.height() - 2).name() == QStringLiteral("#1c1c1c");
      },
      60000);
  for (const QPoint corner : {QPoint(1, image.height() - 2), QPoint(image.width() - 2, image.height() - 2)}) {
    EXPECT_EQ(image.pixelColor(corner).name().toStdString(), "#1c1c1c") << corner.x();
  }
}

// A call whose link went down ends with the reason on the page, in a narrow window too: the
// sentence wraps within the page instead of running past its edges.
TEST(CallScreensViewTest, TheReasonACallEndedFitsANarrowPage) {
  FakeBackends backends;
  FakeCall call;
  backends.prepare = [&](FakeCallBackend& b) { b.nextCall = &call; };
  Shell shell(QSize(420, 720));
  QObject* root = shell.load(kStackPage);
  QMetaObject::invokeMethod(root, "ring", Q_ARG(QVariant, QStringLiteral("Ana Souza")),
                            Q_ARG(QVariant, QStringLiteral("call_1")), Q_ARG(QVariant, false));
  processEventsFor(50);
  QObject* vm = shell.find("callScreen")->property("viewModel").value<QObject*>();
  ASSERT_NE(vm, nullptr);
  QMetaObject::invokeMethod(vm, "answer", Q_ARG(bool, false));
  call.set(MeshCallStatus::active);
  const QString reason = QStringLiteral("A conexão caiu e não voltou. A chamada foi encerrada.");
  call.endNotice = reason;
  call.set(MeshCallStatus::ended);
  QQuickItem* status = shell.find("callStatus");
  ASSERT_NE(status, nullptr);
  const auto drawn = [status] {
    return status->mapRectToScene(QRectF(status->width() / 2 - status->property("contentWidth").toReal() / 2, 0,
                                         status->property("contentWidth").toReal(), status->height()));
  };
  // The page settles (its text set, wrapped, and the page in place) in its own time on a busy machine.
  (void)QTest::qWaitFor(
      [&] { return shell.text("callStatus") == reason && drawn().left() >= 0 && drawn().right() <= 420; }, 60000);
  EXPECT_EQ(shell.text("callStatus"), reason);
  EXPECT_GE(drawn().left(), 0);
  EXPECT_LE(drawn().right(), 420);
  shell.shot(QStringLiteral("call-ended-reason-narrow"));
}

}  // namespace
}  // namespace brindamel::testing
