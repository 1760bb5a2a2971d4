// The exit handler does not let a thread of ours that nothing ends pass unnoticed: a program that
// leaves one running names it once the handler stops waiting.
#include "threads_at_exit.h"

#include <cstdio>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The child: leaves a thread by one of our names running when main returns.
[[noreturn]] void leaveAThreadRunning() {
  std::thread stuck([] {
    for (;;) pause();
  });
  // Named here, so that the name is there before main returns.
  pthread_setname_np(stuck.native_handle(), "database");
  stuck.detach();
  std::exit(0);
}

}  // namespace

int main() {
  int out[2];
  if (pipe(out) != 0) return 2;
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    leaveAThreadRunning();
  }
  close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
  int status = 0;
  if (waitpid(child, &status, 0) != child) return 2;
  std::fprintf(stderr, "%s", text.c_str());
  const bool named = text.find("after the destructors, which should have ended them: database (1)") != std::string::npos;
  if (!WIFEXITED(status) || !named) {
    std::fprintf(stderr, "the program with a thread left running ended %s\n",
                 named ? "naming it, but not by a normal exit" : "without naming it");
    return 1;
  }
  return 0;
}
