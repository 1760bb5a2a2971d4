// The main of the test programs that bring none of their own: runs the tests; the threads of
// ours are awaited and listed at exit (threads_at_exit.h).
#include "threads_at_exit.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
