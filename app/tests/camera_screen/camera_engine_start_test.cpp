// The camera's first opening in a process where nothing has started the media engine yet, with a
// plug-in registry of its own still to be built (as on a first run, or after plug-ins changed):
// the registry is built off the UI thread, and the page still comes to its outcome.
#include "app_shell.h"
#include "chat_media_fakes.h"
#include "screens/Media/camera_in_app_screen.h"
#include "../support/pool_threads.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

// Who ran the engine's registry reading and building: counted from the engine's own log of it.
struct RegistryProbe {
  std::thread::id uiThread;
  std::atomic<int> onUiThread{0};
  std::atomic<int> elsewhere{0};
};

RegistryProbe& probe() {
  static RegistryProbe instance;
  return instance;
}

void recordRegistryWork(GstDebugCategory*, GstDebugLevel, const gchar*, const gchar* function, gint, GObject*,
                        GstDebugMessage*, gpointer) {
  static constexpr std::string_view kRegistryWork[] = {"gst_update_registry", "ensure_current_registry",
                                                       "scan_and_update_registry"};
  if (function == nullptr) return;
  if (std::find(std::begin(kRegistryWork), std::end(kRegistryWork), std::string_view(function)) ==
      std::end(kRegistryWork)) {
    return;
  }
  if (std::this_thread::get_id() == probe().uiThread) {
    ++probe().onUiThread;
  } else {
    ++probe().elsewhere;
  }
}

TEST(CameraEngineStart, TheFirstOpeningBuildsThePluginRegistryOffTheUiThread) {
  ASSERT_FALSE(gst_is_initialized());
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQuickWindow window;
  window.resize(1280, 720);
  window.show();
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nimport QtQuick.Controls\n"
                    "StackView { objectName: \"navigator\"; anchors.fill: parent\n"
                    "  initialItem: Item { objectName: \"chatPage\" } }\n",
                    QUrl(QStringLiteral("qrc:/camera_engine_start_test.qml")));
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  std::unique_ptr<QObject> navigator(component.createWithInitialProperties(
      {{QStringLiteral("parent"), QVariant::fromValue(window.contentItem())}}));
  ASSERT_TRUE(navigator);
  auto* chat = navigator->findChild<QQuickItem*>(QStringLiteral("chatPage"));
  ASSERT_TRUE(chat);

  bool done = false;
  auto opening = [&]() -> QCoro::Task<void> {
    (void)co_await CameraInAppScreen::open(chat, QString());
    done = true;
  };
  QCoro::Task<void> running = opening();
  auto* page = navigator->findChild<QQuickItem*>(QStringLiteral("cameraInAppScreen"));
  ASSERT_TRUE(page);
  auto* camera = page->property("camera").value<CameraViewModel*>();
  ASSERT_TRUE(camera);
  // The process's own media service: without a camera it shows its error, with one the preview.
  // Building a registry under the sanitizers on a loaded machine takes a while.
  ASSERT_TRUE(waitUntil([&] { return camera->hasError() || camera->isReady(); }, 300s));

  EXPECT_GT(probe().elsewhere.load(), 0) << "the engine's registry work was never seen";
  EXPECT_EQ(probe().onUiThread.load(), 0) << "the plug-in registry was read or built on the UI thread";

  camera->close();
  ASSERT_TRUE(waitUntil([&] { return done; }, 60s));
}

}  // namespace
}  // namespace brindamel::testing

int main(int argc, char** argv) {
  // A registry of the test's own that does not exist yet, and the engine's log of its registry
  // work, which the probe reads (the default output goes nowhere).
  QTemporaryDir registry;
  if (!registry.isValid()) return 1;
  qputenv("GST_REGISTRY", registry.filePath(QStringLiteral("registry.bin")).toUtf8());
  qputenv("GST_DEBUG", "GST_REGISTRY:4,GST_INIT:4");
  qputenv("GST_DEBUG_FILE", "/dev/null");
  brindamel::testing::probe().uiThread = std::this_thread::get_id();
  gst_debug_add_log_function(&brindamel::testing::recordRegistryWork, nullptr, nullptr);

  QStandardPaths::setTestModeEnabled(true);
  QGuiApplication::setOrganizationName(QStringLiteral("brindamel-tests"));
  QGuiApplication::setApplicationName(QStringLiteral("camera-engine-start"));
  int result = 0;
  {
    QGuiApplication app(argc, argv);
    brindamel::applyControlsTheme();
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
    ::brindamel::testing::endPoolThreads();
  }
  gst_debug_remove_log_function(&brindamel::testing::recordRegistryWork);
  return result;
}
