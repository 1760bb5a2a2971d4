// The main of the test programs that bring none of their own: runs the tests, then lists the
// threads of ours still running at exit.
#include "threads_at_exit.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ::brindamel::testing::listOurThreadsRunning();
  return result;
}
