// The platform media tests need a GUI application (video sinks, image writers), an event loop for
// the devices and GStreamer for making sample clips.
#include "../support/pool_threads.h"

#include <QGuiApplication>

#include <gst/gst.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  gst_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ::brindamel::testing::endPoolThreads();
  return result;
}
