// The notification tests need a graphical application (its lifecycle state) on the offscreen
// platform, and an event loop for D-Bus replies and coroutines.
#include "../support/pool_threads.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ::brindamel::testing::endPoolThreads();
  return result;
}
