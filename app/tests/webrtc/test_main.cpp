// The WebRTC tests need a GUI application (video frames, the screen list) and an event loop for
// the connections' events and coroutines.
#include "platform/webrtc/gst/gst_webrtc_stack.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  brindamel::webrtc::gst::GstWebRtcStack::initialize();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
