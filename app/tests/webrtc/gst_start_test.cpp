// The media engine's first start, in a process where nothing has started GStreamer yet and with
// a registry of its own that has to be built: it runs off the UI thread, once, for every call
// that asks meanwhile.
#include "platform/webrtc/gst/gst_teardown.h"
#include "platform/webrtc/gst/gst_webrtc_stack.h"
#include "../support/glib_dispatch_state.h"
#include "../support/pool_threads.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

namespace brindamel::webrtc::gst {
namespace {

TEST(GstStart, TheEngineLoadsOffTheUiThreadOnceForEveryCallThatWaits) {
  ASSERT_FALSE(gst_is_initialized());
  QTemporaryDir registry;
  ASSERT_TRUE(registry.isValid());
  qputenv("GST_REGISTRY", registry.filePath(QStringLiteral("registry.bin")).toUtf8());

  // The UI thread turns while the engine loads: this runs before either wait ends.
  bool turned = false;
  int doneBeforeTurn = 0;
  QTimer::singleShot(0, [&] { turned = true; });
  std::vector<std::optional<bool>> loaded(2);
  QObject context;
  for (auto& result : loaded) {
    QCoro::connect(GstWebRtcStack::prepare(), &context, [&](bool ok) {
      if (!turned) ++doneBeforeTurn;
      result = ok;
    });
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return loaded[0] && loaded[1]; }, 120000));
  EXPECT_TRUE(*loaded[0]);
  EXPECT_TRUE(*loaded[1]);
  EXPECT_EQ(doneBeforeTurn, 0) << "the engine loaded on the UI thread";
  EXPECT_TRUE(gst_is_initialized());

  // Both calls make their stacks on the loaded engine, and a later one waits for nothing.
  GstStackOptions options;
  options.silentPlayback = true;
  {
    GstWebRtcStack first(options);
    GstWebRtcStack second(options);
    EXPECT_TRUE(QCoro::waitFor(GstWebRtcStack::prepare()));
  }
  Teardown::waitForAll();
}

}  // namespace
}  // namespace brindamel::webrtc::gst

int main(int argc, char** argv) {
  ::brindamel::testing::makeMainLoopDispatchState();
  int result = 0;
  {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
    brindamel::webrtc::gst::Teardown::waitForAll();
    // The engine loaded on a thread of the pool: it ends here, not while the leak check stops
    // the world.
    ::brindamel::testing::endPoolThreads();
  }
  // Ends GStreamer, and with it its leak tracer's count of what is still alive.
  if (gst_is_initialized()) gst_deinit();
  return result;
}
