// The camera page on a real engine and window: its error panel without a media service (with a
// working gallery button), the live preview's controls, and the page opened over a navigator
// with the process's own media service, closed without a result. Under xvfb-run the error panel
// is saved to ui-shots/ to be looked at.
#include "camera_test_support.h"

#include "screens/Media/camera_in_app_screen.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

// Decides whether shot() also writes a file. On any other platform the window is still grabbed and
// the image returned, so size checks run everywhere.
bool onScreen() { return QGuiApplication::platformName() == QStringLiteral("xcb"); }

// The predicate is never true, so waitUntil uses up the whole limit. Running out of time is the
// expected end here, which is why its result is dropped.
void runFor(std::chrono::milliseconds time) {
  waitUntil([] { return false; }, time);
}

// A window and QML engine for one page at a time. Members are destroyed in reverse order of
// declaration, window before engine, and the destructor deletes the page before either of them
// goes.
struct Shell {
  Shell() {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.setColor(QColor::fromRgba(0xFF151515));
    window.resize(1280, 720);
    window.show();
    waitUntil([&] { return window.isExposed(); }, 2s);
  }
  ~Shell() {
    // The QPointer is null when load() failed or the page is already gone, and deleting null does
    // nothing.
    delete page;
    runFor(50ms);
    // One more frame lets the renderer drop the nodes of the deleted items before the window goes.
    if (window.isExposed()) window.grabWindow();
  }
  // The camera page over the whole window, with `camera` as its model.
  QQuickItem* load(CameraViewModel* camera) {
    QQmlComponent component(&engine, QUrl(QString::fromLatin1(CameraInAppScreen::kPageUrl)));
    if (!component.isReady()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    // The initial properties are in place before the page completes, so its start-up code already
    // finds the model. "parent" is the visual parent: it puts the page in the scene but not in the
    // QObject tree that findChild walks.
    QObject* object = component.createWithInitialProperties(
        {{QStringLiteral("camera"), QVariant::fromValue(camera)},
         {QStringLiteral("initialCaption"), QStringLiteral("legenda")},
         {QStringLiteral("parent"), QVariant::fromValue(window.contentItem())},
         {QStringLiteral("width"), 1280},
         {QStringLiteral("height"), 720}});
    // A root object that is not an item leaves page null, so the expectation below fails and the
    // caller's ASSERT stops the test.
    page = qobject_cast<QQuickItem*>(object);
    EXPECT_NE(page, nullptr) << component.errorString().toStdString();
    // Found by object name from the window's content item.
    if (page) page->setParent(window.contentItem());
    runFor(100ms);
    return page;
  }
  // Walks QObject children at any depth, and returns null when no item has the name.
  QQuickItem* find(const char* name) const {
    return window.contentItem()->findChild<QQuickItem*>(QString::fromLatin1(name));
  }
  // isVisible() also takes the ancestors into account, so an item inside a hidden panel is not
  // shown. A missing item gives false too: EXPECT_FALSE on this passes whether the item is hidden
  // or was never created.
  bool shown(const char* name) const {
    QQuickItem* item = find(name);
    return item && item->isVisible();
  }
  // The marker for a missing item differs from an empty text, so a comparison cannot pass by
  // mistake and the failure message tells the two apart.
  QString text(const char* name) const {
    QQuickItem* item = find(name);
    return item ? item->property("text").toString() : QStringLiteral("<none>");
  }
  QImage shot(const QString& name) {
    runFor(150ms);
    QImage image = window.grabWindow();
    if (onScreen()) {
      const QString folder = QStringLiteral(UI_SHOTS_DIR);
      QDir().mkpath(folder);
      image.save(QDir(folder).filePath(name + QStringLiteral(".png")));
    }
    return image;
  }

  QQmlEngine engine;
  QQuickWindow window;
  QPointer<QQuickItem> page;
};

TEST(CameraScreenView, WithoutAMediaServiceTheErrorPanelOffersRetryAndGallery) {
  NullNativeMedia none;
  CameraHarness camera(&none);
  Shell shell;
  ASSERT_TRUE(shell.load(camera.model.get()));
  ASSERT_TRUE(waitUntil([&] { return shell.shown("cameraErrorPanel"); }));
  EXPECT_EQ(camera.model->initialCaption(), "legenda");
  EXPECT_FALSE(shell.shown("cameraStarting"));
  EXPECT_FALSE(shell.shown("cameraPreviewBox"));
  EXPECT_EQ(shell.text("cameraErrorText"),
            "Permissão ou erro de câmera: Serviço de mídia nativo indisponível.");
  // The end of the label is compared, which leaves room for other text in front of it.
  EXPECT_TRUE(shell.text("cameraRetryButton").endsWith("Tentar novamente"));
  EXPECT_EQ(shell.text("cameraErrorGalleryButton"), "Escolher da galeria");
  const QImage image = shell.shot(QStringLiteral("camera_error_panel"));
  // The grabbed image is in device pixels: at a ratio of 2 the 1280 × 720 window gives 2560 ×
  // 1440.
  EXPECT_EQ(image.size(), QSize(1280, 720) * shell.window.devicePixelRatio());

  // Invoking the signal by name runs the button's handler without any mouse event, so neither
  // position nor focus matters.
  QMetaObject::invokeMethod(shell.find("cameraErrorGalleryButton"), "clicked");
  settle();
  EXPECT_EQ(camera.gallery.opened, 1);
  // The retry meets the same missing service, so the panel has to be there again once the attempt
  // has ended.
  QMetaObject::invokeMethod(shell.find("cameraRetryButton"), "clicked");
  settle();
  EXPECT_TRUE(shell.shown("cameraErrorPanel"));
}

TEST(CameraScreenView, LivePreviewShowsItsControls) {
  CameraHarness camera;
  // Scripted before load(), because the page itself starts the camera: nothing in this test calls
  // openCamera().
  camera.channel.replies["cameraStart"] =
      QVariantMap{{"textureId", 77}, {"hasFlash", true}, {"minZoom", 0.5}, {"maxZoom", 4.0}, {"sensorRotation", 90}};
  Shell shell;
  ASSERT_TRUE(shell.load(camera.model.get()));
  ASSERT_TRUE(waitUntil([&] { return camera.model->isReady(); }));
  ASSERT_TRUE(shell.find("cameraPreviewBox"));
  runFor(50ms);
  EXPECT_FALSE(shell.shown("cameraErrorPanel"));
  EXPECT_TRUE(shell.shown("cameraPreviewBox"));
  // The reply names no stream size, so 1280 × 720 applies, and the sensor rotation of 90 swaps it
  // to 720 × 1280.
  EXPECT_EQ(shell.find("cameraPreviewBox")->width(), 720);
  EXPECT_EQ(shell.find("cameraPreviewBox")->height(), 1280);
  EXPECT_TRUE(shell.shown("cameraTorchButton"));
  EXPECT_TRUE(shell.shown("cameraZoomSelector"));
  EXPECT_TRUE(shell.shown("cameraModeTabs"));
  EXPECT_FALSE(shell.shown("cameraRecordingPill"));

  camera.model->changeMode("video");
  camera.model->shutterTapped();
  ASSERT_TRUE(waitUntil([&] { return camera.model->isRecording(); }));
  // The recording time runs on the virtual clock, so seven seconds pass at once. The short real
  // wait after it lets the page catch up.
  camera.clock.advance(7s);
  runFor(30ms);
  EXPECT_TRUE(shell.shown("cameraRecordingPill"));
  EXPECT_EQ(shell.text("cameraRecordingTime"), "00:07");
  EXPECT_FALSE(shell.shown("cameraModeTabs"));
  EXPECT_FALSE(shell.find("cameraGalleryButton")->isEnabled());
  EXPECT_FALSE(shell.find("cameraSwitchBottomButton")->isEnabled());

  // The close button closes without a result, dropping the recording.
  QMetaObject::invokeMethod(shell.find("cameraCloseButton"), "clicked");
  ASSERT_TRUE(waitUntil([&] { return camera.channel.count("cameraStop") == 1; }));
  EXPECT_EQ(camera.finishedCount, 1);
  EXPECT_FALSE(camera.result);
  EXPECT_EQ(camera.channel.count("cameraStopVideo"), 1);
}

TEST(CameraScreenView, OpenPushesThePageAndAnswersNoneWhenClosed) {
  Shell shell;
  QQmlComponent component(&shell.engine);
  component.setData("import QtQuick\nimport QtQuick.Controls\n"
                    "StackView { objectName: \"navigator\"; anchors.fill: parent\n"
                    "  initialItem: Item { objectName: \"chatPage\" } }\n",
                    QUrl(QStringLiteral("qrc:/camera_screen_test.qml")));
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  QObject* navigator = component.createWithInitialProperties(
      {{QStringLiteral("parent"), QVariant::fromValue(shell.window.contentItem())}});
  ASSERT_TRUE(navigator);
  // Hands the navigator to the shell, whose destructor then deletes it together with the pages it
  // holds.
  shell.page = qobject_cast<QQuickItem*>(navigator);
  navigator->setParent(shell.window.contentItem());
  runFor(50ms);
  QQuickItem* chat = shell.find("chatPage");
  ASSERT_TRUE(chat);
  EXPECT_EQ(CameraInAppScreen::navigatorFor(chat), navigator);

  bool done = false;
  // Starts out holding a value, so the nullopt at the end proves that open() really answered none.
  std::optional<CameraCapturedMedia> answer{CameraCapturedMedia{}};
  // The coroutine reaches its captures through this lambda object, so the lambda and the locals it
  // refers to must outlive the run. The wait for done further down sees to that.
  auto opening = [&]() -> QCoro::Task<void> {
    answer = co_await CameraInAppScreen::open(chat, QStringLiteral("texto digitado"));
    done = true;
  };
  QCoro::Task<void> running = opening();
  ASSERT_TRUE(waitUntil([&] { return shell.find("cameraInAppScreen") != nullptr; }));
  auto* camera = shell.find("cameraInAppScreen")->property("camera").value<CameraViewModel*>();
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->initialCaption(), "texto digitado");
  // The process's own media service: on a machine without a camera it fails to start and the
  // page shows its error; with one, the preview runs. Either way closing answers none.
  ASSERT_TRUE(waitUntil([&] { return !camera->isBusy(); }));
  // The prefix alone is compared, since the rest of the message depends on the machine.
  if (camera->hasError()) {
    EXPECT_TRUE(camera->errorText().startsWith("Permissão ou erro de câmera: ")) << camera->errorText().toStdString();
  }
  camera->close();
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(answer, std::nullopt);
  // Depth 1 means that just the chat page is left. It is waited for separately, as the answer may
  // arrive before the stack has shrunk.
  EXPECT_TRUE(waitUntil([&] { return navigator->property("depth").toInt() == 1; }));
}

}  // namespace
}  // namespace brindamel::testing
