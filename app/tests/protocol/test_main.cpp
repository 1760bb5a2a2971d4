// Test entry: a QCoreApplication, so that QCoro::waitFor and workers have an event loop.
#include "../support/pool_threads.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Worker threads end before the application does: one still winding down at exit would leave
  // its thread data behind.
  ::brindamel::testing::endPoolThreads();
  return result;
}
