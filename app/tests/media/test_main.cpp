// The media tests need a GUI application for the image plug-ins and an event loop for futures.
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
  gst_deinit();
  return result;
}
