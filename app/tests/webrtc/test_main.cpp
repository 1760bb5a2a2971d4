// The WebRTC tests need a GUI application (video frames, the screen list) and an event loop for
// the connections' events and coroutines.
#include "platform/webrtc/gst/gst_teardown.h"
#include "platform/webrtc/gst/gst_webrtc_stack.h"
#include "../support/glib_dispatch_state.h"
#include "../support/pool_threads.h"

#include <QGuiApplication>
#include <QThreadPool>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::brindamel::testing::makeMainLoopDispatchState();
  int result = 0;
  {
    QGuiApplication app(argc, argv);
    brindamel::webrtc::gst::GstWebRtcStack::initialize();
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
    brindamel::webrtc::gst::Teardown::waitForAll();
    // And the threads of the shared pool, whatever ran on them.
    ::brindamel::testing::endPoolThreads();
  }
  // GStreamer's pooled streaming threads end here, not while the leak check stops the world;
  // and its leak tracer counts what is still alive.
  gst_deinit();
  return result;
}
