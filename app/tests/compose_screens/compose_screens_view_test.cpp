// The compose entries and screens on a real engine: the screen pushed on the caller's stack,
// one answer per call, the caption shown, back in crop mode, a crop made through the editor on
// screen, the video preview's answer, and a picture that does not open. Under xvfb-run the crop
// screen is saved to ui-shots/image_crop.png.
#include "compose_test_support.h"
#include "media_platform_support.h"

#include "widgets/avatar_helper.h"
#include "widgets/snack_bars.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <QThreadPool>
#include <gtest/gtest.h>

#include <memory>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

// A caller page on a stack, with the entries of ChatMediaComposer one call away.
class ComposeScreensView : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The engine takes ownership of the provider, so it is never deleted here. It is registered
    // before any QML is created, so that avatar pictures can be resolved from the first load.
    engine.addImageProvider(QString::fromLatin1(AvatarHelper::kProviderId), new AvatarImageProvider);
    window.resize(480, 720);
    window.show();
    QQmlComponent component(&engine);
    // The stack keeps the last value and a count, so a callback that fires twice shows as two
    // answers instead of silently overwriting the first. The check on stack inside each callback
    // covers an answer that arrives once the stack is gone.
    component.setData(R"(
import QtQuick
import QtQuick.Controls
import Brindamel.Screens.Media
StackView {
    id: stack
    property int answers: 0
    property var answer
    function take(value) { stack.answer = value; stack.answers += 1 }
    initialItem: Page {
        id: caller
        objectName: "caller"
        function composeImage(bytes, caption) { ChatMediaComposer.composeChatImage(caller, bytes, caption, function(v) { if (stack) stack.take(v) }) }
        function composeVideo(caption, name, bytes) { ChatMediaComposer.composeChatVideo(caller, caption, name, bytes, function(v) { if (stack) stack.take(v) }) }
    }
}
)",
                      QUrl(QStringLiteral("qrc:/compose_screens_test.qml")));
    // A fatal failure here skips the test body, but TearDown still runs, so it has to cope with a
    // stack that was never created.
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    stack.reset(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_TRUE(stack);
    // This sets only the visual parent. Ownership stays with the unique_ptr, which is why TearDown
    // must release the stack itself before the window.
    stack->setParentItem(window.contentItem());
    stack->setSize(QSizeF(480, 720));
    caller = stack->findChild<QObject*>(QStringLiteral("caller"));
    ASSERT_TRUE(caller);
  }

  void TearDown() override {
    // Avatar pictures still being decoded on the pool must reach the engine before it goes, or
    // their responses are never deleted.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    // The order matters: the items go while their window and engine still exist, then the window,
    // and the engine last as a member of the fixture. Each step is followed by a pass over
    // deferred deletes and events.
    stack.reset();
    // Pictures' textures go with the scene graph's deferred deletes, which need the loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    // The window reference dangles from here on, so nothing later in TearDown may touch it.
    windowHolder.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    // The snack bars are one instance for the whole process, so a message left showing would still
    // be there for the next test.
    SnackBars::instance().hideCurrent();
  }

  // Counts the caller page too: 1 means no compose screen is open, 2 means one has been pushed.
  int depth() const { return stack->property("depth").toInt(); }
  int answers() const { return stack->property("answers").toInt(); }
  QVariant answer() const { return stack->property("answer"); }
  QObject* top() const { return stack->property("currentItem").value<QObject*>(); }
  QObject* model(QObject* page) const { return page->property("model").value<QObject*>(); }

  void composeImage(const QByteArray& bytes, const QString& caption) {
    // Untyped parameters of a QML function are QVariants to the meta-object system, so each
    // argument has to be passed as one for the call to match.
    QMetaObject::invokeMethod(caller, "composeImage", Q_ARG(QVariant, QVariant(bytes)), Q_ARG(QVariant, caption));
  }

  QQmlEngine engine;
  // Members are initialised in declaration order, so the holder must stay above the reference
  // bound to its window. The holder exists so that TearDown can destroy the window at a chosen
  // moment.
  std::unique_ptr<QQuickWindow> windowHolder = std::make_unique<QQuickWindow>();
  QQuickWindow& window = *windowHolder;
  std::unique_ptr<QQuickItem> stack;
  QObject* caller = nullptr;
};

TEST_F(ComposeScreensView, ImageScreenShowsTheCaptionAndBackLeavesCropModeFirst) {
  // The blanks around the caption are deliberate: the field must show the text as it came, since
  // trimming happens only when the result is made.
  composeImage(quarters({800, 600}, "JPEG"), QStringLiteral("  legenda  "));
  ASSERT_TRUE(waitUntil([&] { return depth() == 2; }, 10s));
  QObject* screen = top();
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->objectName(), QStringLiteral("imageCropScreen"));
  QObject* field = screen->findChild<QObject*>(QStringLiteral("captionField"));
  ASSERT_TRUE(field);
  EXPECT_EQ(field->property("text").toString(), QStringLiteral("  legenda  "));

  QObject* state = model(screen);
  ASSERT_TRUE(state);
  QMetaObject::invokeMethod(state, "enterCropMode");
  EXPECT_TRUE(state->property("isCropping").toBool());
  QMetaObject::invokeMethod(screen, "leave");
  EXPECT_FALSE(state->property("isCropping").toBool());
  // A pop or an answer wrongly started by the first leave would need the event loop to show, so it
  // gets some time before the checks.
  spin(50ms);
  EXPECT_EQ(depth(), 2);
  EXPECT_EQ(answers(), 0);
  QMetaObject::invokeMethod(screen, "leave");
  ASSERT_TRUE(waitUntil([&] { return depth() == 1 && answers() > 0; }, 5s));
  // The wait above ends at the first answer; this extra time lets a second one arrive and break
  // the count.
  spin(100ms);
  EXPECT_EQ(answers(), 1);
  EXPECT_TRUE(answer().isNull());
}

TEST_F(ComposeScreensView, CropOnScreenKeepsTheChosenRatioThenSends) {
  composeImage(quarters({800, 600}, "JPEG"), QStringLiteral(" praia "));
  ASSERT_TRUE(waitUntil([&] { return depth() == 2; }, 10s));
  QObject* screen = top();
  QObject* state = model(screen);
  QMetaObject::invokeMethod(state, "enterCropMode");
  QMetaObject::invokeMethod(state, "selectRatio", Q_ARG(int, 1));  // "1:1"
  // Choosing a ratio replaces the crop editor, and the crop can be applied only after the new one
  // reports itself ready.
  ASSERT_TRUE(waitUntil([&] { return state->property("cropReady").toBool(); }, 10s));
  EXPECT_TRUE(state->property("primaryEnabled").toBool());
  QMetaObject::invokeMethod(screen, "primaryAction");
  ASSERT_TRUE(waitUntil([&] { return !state->property("busy").toBool(); }, 10s));
  EXPECT_FALSE(state->property("isCropping").toBool());
  EXPECT_TRUE(state->property("edited").toBool());
  const QImage cut = QImage::fromData(state->property("image").toByteArray());
  // 88 % of the largest square inside 800 × 600.
  EXPECT_NEAR(cut.width(), 528, 4);
  EXPECT_EQ(cut.width(), cut.height());

  // The same action now sends, because applying the crop has left crop mode.
  QMetaObject::invokeMethod(screen, "primaryAction");
  ASSERT_TRUE(waitUntil([&] { return answers() > 0 && depth() == 1; }, 10s));
  const QVariantMap result = answer().toMap();
  EXPECT_EQ(result.value(QStringLiteral("caption")).toString(), QStringLiteral("praia"));
  EXPECT_FALSE(result.value(QStringLiteral("viewOnce")).toBool());
  EXPECT_TRUE(result.value(QStringLiteral("durationSeconds")).isNull());
  // Compared with the cut and not with the 800 × 600 source: finishing the image must keep the
  // crop and not resize it.
  EXPECT_EQ(QImage::fromData(resultBytes(answer())).size(), cut.size());
}

TEST_F(ComposeScreensView, PictureThatDoesNotOpenAnswersNullWithoutAScreen) {
  // Clears any earlier message, so the text checked below can come only from this call.
  SnackBars::instance().hideCurrent();
  composeImage(QByteArray("%PDF-1.4 not a picture"), QStringLiteral("x"));
  ASSERT_TRUE(waitUntil([&] { return answers() > 0; }, 10s));
  EXPECT_TRUE(answer().isNull());
  EXPECT_EQ(depth(), 1);
  EXPECT_EQ(SnackBars::instance().text(), QStringLiteral("Não deu para abrir essa imagem."));
  EXPECT_EQ(SnackBars::instance().kind(), SnackBars::Failure);
}

TEST_F(ComposeScreensView, VideoPreviewAnswersWithTheBytesUnchanged) {
  // The subtitle counts in units of 1024 bytes: 300000 / 1024 is 292.97, shown as 293 KB. The
  // bytes are no playable clip, yet the preview must still open and hand them back.
  const QByteArray video(300'000, '\x02');
  QMetaObject::invokeMethod(caller, "composeVideo", Q_ARG(QVariant, QStringLiteral(" oi ")),
                            Q_ARG(QVariant, QStringLiteral("clip.mp4")), Q_ARG(QVariant, QVariant(video)));
  ASSERT_TRUE(waitUntil([&] { return depth() == 2; }, 10s));
  QObject* screen = top();
  ASSERT_EQ(screen->objectName(), QStringLiteral("videoSendPreviewScreen"));
  QObject* subtitle = screen->findChild<QObject*>(QStringLiteral("videoSubtitle"));
  ASSERT_TRUE(subtitle);
  EXPECT_EQ(subtitle->property("text").toString(), QStringLiteral("293 KB"));
  // View-once starts off, so a single toggle makes the answer carry true.
  QMetaObject::invokeMethod(model(screen), "toggleViewOnce");
  QMetaObject::invokeMethod(model(screen), "send");
  ASSERT_TRUE(waitUntil([&] { return answers() > 0 && depth() == 1; }, 5s));
  const QVariantMap result = answer().toMap();
  EXPECT_EQ(resultBytes(answer()), video);
  EXPECT_EQ(result.value(QStringLiteral("caption")).toString(), QStringLiteral("oi"));
  EXPECT_TRUE(result.value(QStringLiteral("viewOnce")).toBool());
  EXPECT_TRUE(result.value(QStringLiteral("durationSeconds")).isNull());
}

// The crop screen in crop mode with the ratio chips, as the user sees it.
TEST_F(ComposeScreensView, CropScreenShot) {
  composeImage(quarters({1200, 800}, "JPEG"), QStringLiteral("Pôr do sol"));
  ASSERT_TRUE(waitUntil([&] { return depth() == 2; }, 10s));
  QObject* screen = top();
  QObject* state = model(screen);
  QMetaObject::invokeMethod(state, "enterCropMode");
  QMetaObject::invokeMethod(state, "selectRatio", Q_ARG(int, 2));  // "4:3"
  ASSERT_TRUE(waitUntil([&] { return state->property("cropReady").toBool(); }, 10s));
  // The editor made for the last choice (an earlier one may still await its deletion).
  QQuickItem* rect = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (auto* item : screen->findChildren<QQuickItem*>(QStringLiteral("cropSquare"))) {
      // An editor without a width has not been laid out and would make the ratio below
      // meaningless, so the wait goes on until one has a size.
      if (item->width() > 0) rect = item;
    }
    return rect != nullptr;
  }, 5s));
  EXPECT_NEAR(rect->width() / rect->height(), 4.0 / 3.0, 0.01);
  // The page's push transition ends before the picture is taken.
  ASSERT_TRUE(waitUntil([&] {
    auto* page = qobject_cast<QQuickItem*>(screen);
    return !stack->property("busy").toBool() && page && page->opacity() == 1.0 && page->x() == 0;
  }, 5s));
  spin(300ms);
  // Pictures are saved only on a real X11 display; on other platforms the test ends with the ratio
  // check.
  if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
    const QString folder = QStringLiteral(UI_SHOTS_DIR);
    QDir().mkpath(folder);
    EXPECT_TRUE(window.grabWindow().save(QDir(folder).filePath(QStringLiteral("image_crop.png"))));
    // Leaving crop mode on the same page gives the second picture, the compose view, without
    // opening another screen.
    QMetaObject::invokeMethod(state, "cancelCropMode");
    spin(300ms);
    EXPECT_TRUE(window.grabWindow().save(QDir(folder).filePath(QStringLiteral("image_compose.png"))));
  }
}

}  // namespace
}  // namespace brindamel::testing
